/*
 * Writes a file under a fresh random name and then renames it over its target, so that whoever
 * opens the target finds the old content or the new, not a half-written one. The order is create,
 * write, replace; a NewFile owns its descriptor and gives it up once, in replace, close or the
 * destructor. Beside this stand checks of a file's owner and writability and a bounded read.
 */
#include "platform/new_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "../new_file_name.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The default argument is evaluated at each call, so it takes errno as it stands there, before any
// later call can change it.
std::error_code errno_code(int code = errno) { return std::error_code(code, std::generic_category()); }

// The permissions of a vendor-wide file that every user reads and its owner writes.
constexpr mode_t readable_by_everyone = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

}  // namespace

// lstat looks at a link itself, not at what it points to; a file that cannot be examined counts as
// not owned.
bool owned_by_this_user(const fs::path& file) {
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

ost::Result<NewFile, std::error_code> NewFile::create(const fs::path& folder, std::string_view prefix,
                                                      std::string_view suffix, ExtraReaders) {
    for (int attempt = 0; attempt < detail::new_file_attempts; ++attempt) {
        fs::path name = folder / detail::random_file_name(prefix, suffix);
        // A new file only: whatever holds the name, a file or a link, is never opened.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return ost::fail(errno_code());
        }
        NewFile made(std::move(name), fd);
        // The umask may take bits away, never add them: the mode is set as meant.
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            // Taken first, since close and remove may overwrite errno.
            const std::error_code failure = errno_code();
            made.close();
            std::error_code ignored;
            fs::remove(made.path(), ignored);
            return ost::fail(failure);
        }
        return made;
    }
    return ost::fail(std::make_error_code(std::errc::file_exists));
}

NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, invalid_handle)) {}

NewFile::~NewFile() { (void)close(); }

std::error_code NewFile::write(std::string_view bytes) {
    // One call may take only part of the bytes: if 4096 of 10000 go out, the next round offers the
    // other 5904.
    while (!bytes.empty()) {
        const ssize_t put = ::write(handle_, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno_code() : std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

std::error_code NewFile::close() {
    if (handle_ == invalid_handle) return {};
    // Cleared before the close, so that after a failure the destructor does not close a number
    // that may be in use again.
    const int fd = std::exchange(handle_, invalid_handle);
    return ::close(fd) == 0 ? std::error_code() : errno_code();
}

std::error_code NewFile::replace(const fs::path& target) {
    struct stat old {};
    mode_t mode = readable_by_everyone;
    if (::stat(target.c_str(), &old) == 0) {
        // An existing target passes on its permission bits; the default 0644 is for a target that
        // is not there yet.
        mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        return errno_code();
    }
    if (handle_ != invalid_handle && ::fchmod(handle_, mode) != 0) return errno_code();
    // Closed before the rename, so an error that shows only at close leaves the target untouched.
    if (const std::error_code closed = close()) return closed;
    // Works only within one file system, so the new file's folder has to be on the target's.
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno_code();
    return {};
}

std::error_code check_writable(const fs::path& file) {
    // Never blocks: a pipe at the name is not waited on.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno_code();
    ::close(fd);
    return {};
}

ost::Result<std::string, std::error_code> read_whole_file(const fs::path& file, std::uintmax_t limit) {
    // Never blocks: a pipe put at the name is not waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return ost::fail(errno_code());
    std::string content;
    char buffer[16384];
    std::error_code failure;
    // Stops once the content exceeds the limit, so a larger file shows by its size: with a limit
    // of 20000 and full reads, 32768 bytes come back.
    while (content.size() <= limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = errno_code();
        if (got <= 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failure) return ost::fail(failure);
    return content;
}

}  // namespace platform
