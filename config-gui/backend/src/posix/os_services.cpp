// The system services of the back end on POSIX systems. There is no administrator prompt
// here: the "elevated" program runs with the user's own rights. Programs are started
// without a shell, from an argument list, with their standard streams on /dev/null so
// that nothing they print reaches this program's own output; the saving program's error
// output comes back to say why it failed.

#include "ostedit/os_services.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/new_file.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace ostedit {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

// A file descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Starts `program` with `arguments`, its standard streams on /dev/null, or its error output
// on `error_output` when that is given; its process id, or the system's error code.
ost::Result<pid_t> spawn_quiet(const fs::path& program, const std::vector<std::string>& arguments,
                               int error_output = -1) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return ost::fail(rc, os_error_text(rc));
    int rc = 0;
    for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
        rc = fd == 2 && error_output >= 0
                 ? ::posix_spawn_file_actions_adddup2(&actions, error_output, fd)
                 : ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (rc == 0) rc = ::posix_spawn(&pid, owned.front().c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return ost::fail(rc, os_error_text(rc));
    return pid;
}

// Waits for the child `pid` to end; its exit code (128 + the signal's number when a
// signal ended it), or the system's error code.
ost::Result<std::uint32_t> wait_for(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) {
            if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
            if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
            continue;
        }
        if (done < 0 && errno != EINTR) {
            const int code = errno;
            return ost::fail(code, os_error_text(code));
        }
    }
}

class DirectLauncher : public ElevatedLauncher {
public:
    // The program's error output comes back through a pipe, read until the program ends.
    ost::Result<ProgramExit> run_elevated(const fs::path& program, const std::vector<std::string>& arguments) override {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            const int code = errno;
            return ost::fail(code, os_error_text(code));
        }
        Descriptor reader(ends[0]);
        Descriptor writer(ends[1]);
        ost::Result<pid_t> started = spawn_quiet(program, arguments, writer.get());
        writer.reset();  // the program holds the only writing end now
        if (!started) return ost::fail(std::move(started).error());
        ProgramExit ended;
        ended.error_output = read_to_end(reader.get());
        ost::Result<std::uint32_t> code = wait_for(*started);
        if (!code) return ost::fail(-1, fmt::format("Failed to verify successful save: {}", code.error().message));
        ended.code = *code;
        return ended;
    }

private:
    // What arrives on `fd` until its writers close it (the first 64 KiB of it; the rest is
    // read and dropped, so the writer never waits on us).
    static std::string read_to_end(int fd) {
        constexpr std::size_t kept_at_most = 64 * 1024;
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text.append(buffer, std::min(static_cast<std::size_t>(got), kept_at_most - std::min(kept_at_most, text.size())));
            } else if (got == 0 || errno != EINTR) {
                return text;
            }
        }
    }
};

// Hands files to xdg-open, found on the PATH. Its children are not waited for; those that
// have ended are reaped at the next call.
class XdgOpener : public DocumentOpener {
public:
    ost::Status open(const fs::path& file) override {
        std::lock_guard lock(mutex_);
        reap_ended();
        const std::optional<fs::path> program = find_on_path("xdg-open");
        if (!program) return ost::fail(-1, "xdg-open was not found on the PATH");
        ost::Result<pid_t> started = spawn_quiet(*program, {file.string()});
        if (!started) return ost::fail(std::move(started).error());
        children_.push_back(*started);
        return {};
    }

private:
    static std::optional<fs::path> find_on_path(const char* name) {
        const std::string path = platform::environment("PATH").value_or("/usr/bin:/bin");
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find(':', start), path.size());
            const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
            if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return std::nullopt;
    }

    void reap_ended() {
        std::erase_if(children_, [](pid_t pid) {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) != 0;
        });
    }

    std::mutex mutex_;
    std::vector<pid_t> children_;
};

}  // namespace

ost::Result<fs::path> running_program_file() {
    std::error_code ec;
    fs::path file = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return ost::fail(ec.value(), fmt::format("{} (os error {})", ec.message(), ec.value()));
    return file;
}

std::ostream& reserve_standard_output() {
    std::cout.flush();
    std::fflush(stdout);
    const int page = ::dup(STDOUT_FILENO);
    if (page < 0) return std::cout;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(page);
        return std::cout;
    }
    // Lives until the process ends.
    static auto* const buffer = new __gnu_cxx::stdio_filebuf<char>(page, std::ios::out);
    static auto* const stream = new std::ostream(buffer);
    return *stream;
}

ost::Result<PrivateFile> PrivateFile::create(std::string_view content) {
    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec);
    if (ec) return ost::fail(ec.value(), os_error_text(ec.value()));
    auto file = platform::NewFile::create(folder, "ostedit-", ".json");
    if (!file) return ost::fail(file.error().value(), os_error_text(file.error().value()));
    PrivateFile made{file->path()};  // removed again if anything below fails
    std::error_code failure = file->write(content);
    if (const std::error_code closed = file->close(); !failure) failure = closed;
    if (failure) return ost::fail(failure.value(), os_error_text(failure.value()));
    return made;
}

std::unique_ptr<ElevatedLauncher> system_elevated_launcher() { return std::make_unique<DirectLauncher>(); }

std::unique_ptr<DocumentOpener> system_document_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace ostedit
