#pragma once
// Whole-file reading and replacing with the operating system's error codes, so callers
// can tell a refused permission from other failures on every system.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"

namespace ostrel32::config::file_io {

// The largest file that is read: far above any real configuration file.
inline constexpr std::uintmax_t max_file_size = 16u * 1024 * 1024;
// The one size rule of readers and writers: a file of `size` bytes is refused as too
// large when this holds, so nothing is written that its readers would refuse.
constexpr bool too_large(std::uintmax_t size) { return size > max_file_size; }

// Why a file is not read, beyond the system's own errors.
enum class Refusal { NotRegularFile = 1, TooLarge = 2 };
std::error_code make_error_code(Refusal refusal);

// The refusal of the path, if any: a directory (is_a_directory), a device, pipe or
// socket (NotRegularFile), or a file larger than max_file_size (TooLarge). A path that
// cannot be examined is not refused here; the read tells why.
std::error_code refusal(const std::filesystem::path& file);

// Reads a whole regular file of at most max_file_size bytes.
ost::Result<std::string, std::error_code> read_file(const std::filesystem::path& file);

// Why a write failed: the system's error and, when the file may have been left damaged,
// the file that keeps its old content (empty when the file is as it was).
struct WriteError {
    std::error_code code;
    std::filesystem::path old_content;

    friend bool operator==(const WriteError&, const WriteError&) = default;
};

// The changes write_in_place makes to the file itself, apart, so that failing ones can be
// put in their place.
struct InPlaceWriter {
    // Writes bytes into the existing file from an offset on; the rest of the file stays.
    std::function<ost::Result<void, std::error_code>(const std::filesystem::path& file, std::uintmax_t offset,
                                                     std::string_view bytes)>
        write_at;
    // Cuts or extends the file to a size.
    std::function<std::error_code(const std::filesystem::path& file, std::uintmax_t size)> resize;
};
// The writer of the file system itself.
const InPlaceWriter& system_writer();

// Replaces the content of `file` (created when missing) by `content`. The text goes into a
// new temporary file beside it (platform::NewFile: a random name, never through a link,
// readable by its owner only), which then takes the target's place with the target's
// permissions, or for a new file those with which every user reads it, so a failure
// leaves the target as it was. Where the folder refuses the temporary file but the target
// itself may be written, the target is written in place (write_in_place).
// Content larger than max_file_size is refused (TooLarge) before anything is written. A
// target that exists but may not be written is refused with permission denied, even
// where the directory would allow replacing it; one that another program holding it keeps
// from being replaced, after a moment's retries, with platform::in_use_error(). No
// temporary file stays behind a failure; those left by saves that were killed are removed
// by the next save, and copies of old content left by ended in-place writes once the
// file has been written whole (in the temporary folder, only this user's copies of this
// very file).
ost::Result<void, WriteError> replace_file(const std::filesystem::path& file, std::string_view content);

// How the name of a copy of `file`'s old content that the process `pid` keeps in the
// temporary folder starts: the file name, the pid and a mark of the file's full path, each
// followed by a dot (a random part and ".old" follow). Shared by the files of that name
// in every folder, and by every user, the folder's copies are told apart by that mark and
// by their owner.
std::string temp_folder_copy_prefix(const std::filesystem::path& file, std::uint32_t pid);

// Writes `content` over the existing `file` itself, for a folder that refuses new files.
// The space is made sure of before any old byte is overwritten, and a write that fails
// part way puts the old content back, so a failure leaves the file as it was. Before the
// first byte changes, the old content is kept in a new file of its own, made as the
// temporary file of replace_file is, beside the file (or, where the folder refuses that,
// in the temporary folder), removed again once the file is written or put back; when no such copy can be made, nothing is written. When putting
// the old content back fails too, the copy stays and the error names it.
ost::Result<void, WriteError> write_in_place(const std::filesystem::path& file, std::string_view content,
                                             const InPlaceWriter& writer = system_writer());

bool is_permission_denied(const std::error_code& ec);

// The system's error text.
std::string error_text(const std::error_code& ec);
// The system's error text, followed for a file that may be damaged by where its old
// content is kept.
std::string error_text(const WriteError& error);

}  // namespace ostrel32::config::file_io
