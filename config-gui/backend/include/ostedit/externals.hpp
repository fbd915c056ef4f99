#pragma once
// What the back end reaches outside its process for: the RP1210 library's and the driver
// library's versions, the Version value of the INI file, saving through the command-line
// program with administrator rights, and the documents shipped beside the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "platform/result.hpp"

namespace ostedit {

class Externals {
public:
    virtual ~Externals() = default;

    // The RP1210 library's version text; nothing when the library or one of its version
    // functions cannot be found.
    virtual std::optional<std::string> read_rp1210_dll_version() = 0;

    // The driver library's version: major number in bits 15 to 8, minor in bits 7 to 0.
    virtual std::uint32_t driver_version() = 0;

    // The Version value of the file's vendor section (nothing when it has none), or the
    // reader's message.
    virtual ost::Result<std::optional<std::string>> read_config_version(const std::string& path) = 0;

    // Writes `config` into `path` through the command-line program started with
    // administrator rights; waits for it.
    virtual ost::Status save_config_with_cli(const std::string& path, const ostrel32::config::Config& config) = 0;

    // Opens the document `name` ("doc/userguide.html", "ReleaseNotes.txt") beside the
    // program with the system's default application.
    virtual ost::Status open_document(std::string_view name) = 0;
};

}  // namespace ostedit
