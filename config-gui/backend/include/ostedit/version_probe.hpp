#pragma once
// The versions the window shows: the RP1210 library's (read by loading the library for a
// moment), the driver library's, and the Version value of a vendor INI file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace ostedit {

// Loads the RP1210 library `library` (a file name is looked up in the system's standard
// search order), reads its version text and unloads it again. Nothing when the library or
// one of its two version functions is missing.
//
// The detailed version call runs the library's one-time initialisation in this process;
// unloading the library runs its process-detach handling, which unloads the driver
// library. The library is unloaded on every path once it was loaded, and the driver
// library is then set up again for the program's own use. A version call that writes
// nothing names no version. On Windows a file name is looked for in the program's
// directory and the system directory only.
std::optional<std::string> read_rp1210_dll_version(const std::filesystem::path& library);

// Held by the probe while the library holds and ends the driver's set-up, and by the
// program's own driver use (enumeration, the driver's version) meanwhile.
std::mutex& driver_setup_mutex();

// The text in a version buffer of `size` bytes: the bytes up to the first zero byte (all of
// them when there is none), as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string version_buffer_text(const char* buffer, std::size_t size);

// The driver library's version (item 1: major number in bits 15 to 8, minor in bits 7 to
// 0), asked on the process-wide driver context, which is created (and the driver library
// set up) first when nothing has created it yet.
std::uint32_t driver_version();

// The Version value of the vendor section of the INI file `path` (UTF-8), read and
// validated by the library's own reader: nothing when the section has none, the reader's
// message when the file is rejected.
ost::Result<std::optional<std::string>> read_config_version(const std::string& path);

}  // namespace ostedit
