#pragma once
// Whole-file reading and replacing with the operating system's error codes, so callers
// can tell a refused permission from other failures on every system.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"

namespace ostrel32::config::file_io {

// The largest file that is read: far above any real configuration file.
inline constexpr std::uintmax_t max_file_size = 16u * 1024 * 1024;

// Why a file is not read, beyond the system's own errors.
enum class Refusal { NotRegularFile = 1, TooLarge = 2 };
std::error_code make_error_code(Refusal refusal);

// The refusal of the path, if any: a directory (is_a_directory), a device, pipe or
// socket (NotRegularFile), or a file larger than max_file_size (TooLarge). A path that
// cannot be examined is not refused here; the read tells why.
std::error_code refusal(const std::filesystem::path& file);

// Reads a whole regular file of at most max_file_size bytes.
ost::Result<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Replaces the content of `file` (created when missing) by `content`. The text goes into a
// temporary file beside it, which then takes the target's place with the target's
// permissions, so a failure leaves the target as it was. Where the folder refuses the
// temporary file but the target itself may be written, the target is written in place
// (write_in_place).
// A target that exists but may not be written is refused with permission denied, even
// where the directory would allow replacing it. No temporary file stays behind a failure,
// and those left by saves that were killed are removed by the next save.
ost::Result<void, std::error_code> replace_file(const std::filesystem::path& file,
                                                std::string_view content);

// Writes `content` over the existing `file` itself, for a folder that refuses new files.
// The space is made sure of before any old byte is overwritten, and a write that fails
// part way puts the old content back, so a failure leaves the file as it was.
ost::Result<void, std::error_code> write_in_place(const std::filesystem::path& file, std::string_view content);

bool is_permission_denied(const std::error_code& ec);

// The system's error text.
std::string error_text(const std::error_code& ec);

}  // namespace ostrel32::config::file_io
