#pragma once
// Files a program makes for itself beside others' files: created new under a name nobody
// can guess or hold beforehand, never through a link, readable and writable by their owner
// only; put in the place of another file in one step; and such files read whole while
// other programs may be replacing them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform {

// Who may read a new file besides its owner.
enum class ExtraReaders {
    None,
    // On Windows the administrators, as whom a program started with administrator rights
    // may run under another account; nobody more elsewhere.
    Administrators,
};

class NewFile {
public:
    // Creates a new file in `folder`, named `prefix`, 16 random hexadecimal digits and
    // `suffix`. A name that is taken, by a file or a link of whomever, is never opened:
    // another random name is tried.
    static ost::Result<NewFile, std::error_code> create(const std::filesystem::path& folder, std::string_view prefix,
                                                        std::string_view suffix,
                                                        ExtraReaders readers = ExtraReaders::None);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    // Closes the file if it is still open; the file itself stays.
    ~NewFile();

    const std::filesystem::path& path() const { return path_; }

    // Writes all of `bytes` at the current end.
    std::error_code write(std::string_view bytes);
    // Closes the file; the failure of writes that were still pending.
    std::error_code close();
    // Closes the file and puts it in the place of `target`, in one step for anybody who
    // reads `target`. An existing target's permissions pass to it (on Windows its access
    // rules); a new target gets the permissions every user may read it
    // with (POSIX: 0644, whatever the umask; Windows: those its folder passes on). Where
    // another program's use of the target blocks the replace (Windows), it is tried again
    // for a moment (retry_while_in_use). On failure the file stays under its own name.
    std::error_code replace(const std::filesystem::path& target);

private:
    NewFile(std::filesystem::path path, NativeHandle handle) : path_(std::move(path)), handle_(handle) {}

    std::filesystem::path path_;
    NativeHandle handle_ = invalid_handle;
};

// Whether the existing `file` (a link itself, not what it names) belongs to the user this
// process runs as: on POSIX its owner is the effective user; on Windows its owner is this
// process's user or the owner that the process gives the files it makes (the
// administrators, for a program started with administrator rights). False when that
// cannot be read.
bool owned_by_this_user(const std::filesystem::path& file);

// Whether this user may write the existing `file`: it is opened for writing, without
// changing it, and closed again. Where another program's use of it blocks the opening
// (Windows), it is tried again for a moment.
std::error_code check_writable(const std::filesystem::path& file);

// Reads the existing `file` whole, stopping once more than `limit` bytes are in (so that a
// caller tells a file above its limit without reading all of it). The file is opened so that it never keeps another program
// from replacing it; where another program's use blocks the opening (Windows), it is
// tried again for a moment.
ost::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& file, std::uintmax_t limit);

// The failure of a file operation that another program's use of the file blocked, after
// every retry: its text says that the file is in use.
std::error_code in_use_error();

// How long an operation that meets another program's use of a file is tried again.
inline constexpr std::chrono::milliseconds in_use_retry_limit{2000};

// Runs `attempt` until it succeeds, fails with anything but in_use_error(), or `limit` has
// passed; the pauses between the attempts start at a millisecond and grow to 50. The last
// attempt's outcome.
std::error_code retry_while_in_use(const std::function<std::error_code()>& attempt,
                                   std::chrono::milliseconds limit = in_use_retry_limit);

}  // namespace platform
