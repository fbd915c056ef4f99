#pragma once
// Whole-file reading and replacing with the operating system's error codes, so callers
// can tell a refused permission from other failures on every system.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"

namespace ostrel32::config::file_io {

ost::Result<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Replaces the content of `file` (created when missing) by `content`. The text goes into a
// temporary file beside it, which then takes the target's place with the target's
// permissions, so a failure leaves the target as it was. Where the folder refuses the
// temporary file but the target itself may be written, the target is written in place.
// A target that exists but may not be written is refused with permission denied, even
// where the directory would allow replacing it. No temporary file stays behind a failure,
// and those left by saves that were killed are removed by the next save.
ost::Result<void, std::error_code> replace_file(const std::filesystem::path& file,
                                                std::string_view content);

bool is_permission_denied(const std::error_code& ec);

// The system's error text.
std::string error_text(const std::error_code& ec);

}  // namespace ostrel32::config::file_io
