#pragma once
// The back end's real reach outside its process: the RP1210 library and the driver library
// for the versions, the library's INI reader for the file's Version, the command-line
// program with administrator rights for saving, and the system's default applications for
// the documents.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostedit/externals.hpp"
#include "ostedit/os_services.hpp"
#include "platform/system.hpp"

namespace ostedit {

struct ExternalsSettings {
    // The running program's file; the command-line program and the documents lie beside it.
    ost::Result<std::filesystem::path> program_file = ost::fail(-1, "unknown");
    // The RP1210 library, by file name (standard search order) or path.
    std::filesystem::path rp1210_library = platform::shared_library_file_name("ostrel32");
    // The system's own where none is given.
    std::unique_ptr<ElevatedLauncher> launcher;
    std::unique_ptr<DocumentOpener> opener;
};

// The settings of the installed program: its own file, the library "ostrel32" by name, and
// the system's launcher and opener.
ExternalsSettings system_externals_settings();

class SystemExternals : public Externals {
public:
    explicit SystemExternals(ExternalsSettings settings);

    std::optional<std::string> read_rp1210_dll_version() override;
    std::uint32_t driver_version() override;
    ost::Result<std::optional<std::string>> read_config_version(const std::string& path) override;
    ost::Status save_config_with_cli(const std::string& path, const ostrel32::config::Config& config) override;
    ost::Status open_document(std::string_view name) override;

private:
    ExternalsSettings settings_;
};

}  // namespace ostedit
