/*
 * Wraps the Linux and POSIX calls for environment variables, program paths, shared libraries and
 * processes. A library handle and a child process each belong to an object that gives them up in
 * its destructor or hands them over in a move. Both process checks read /proc through one parser:
 * a stamp from process_start_stamp goes back into process_alive with its id, to tell a process
 * from a later one with the same id. In Process, the stored exit code marks a child as reaped,
 * after which nothing signals or waits for it again.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "../library_unload.hpp"
#include "platform/clock.hpp"
#include "platform/library_lifetime.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace platform {

// A variable set to nothing gives an empty string, an unset one nullopt. The text is copied
// because a later setenv or unsetenv may change what getenv pointed to.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_environment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::filesystem::path windows_directory() {
    auto dir = environment("OSTREL_WINDOWS_DIR");
    // An empty value counts as unset, so it falls back as well.
    if (dir && !dir->empty()) return *dir;
    return "/etc";
}

// The kernel keeps this link to the running program. If it cannot be read the result is an empty
// path, and program_directory is then empty too.
std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::filesystem::path program_directory() { return executable_path().parent_path(); }

ost::Result<SharedLibrary> SharedLibrary::load(const std::filesystem::path& path, LibrarySearch) {
    // RTLD_NOW resolves the functions at once, so a missing one fails here and not at its first
    // call; RTLD_LOCAL keeps the symbols from libraries loaded later. The search argument has no
    // effect here.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return ost::fail(-1, "cannot load " + path.string() + ": " + (why ? why : "unknown error"));
    }
    return SharedLibrary(handle);
}

std::optional<SharedLibrary> SharedLibrary::find_loaded(const std::filesystem::path& path) {
    // RTLD_NOLOAD loads nothing, but a hit still adds a reference to the library, which the
    // returned object gives back with its own dlclose.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return std::nullopt;
    return SharedLibrary(handle);
}

std::optional<SharedLibrary> SharedLibrary::holding_this_code() {
    Dl_info info{};
    // dladdr maps an address inside this very function to the file it was loaded from.
    if (::dladdr(reinterpret_cast<void*>(&SharedLibrary::holding_this_code), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::nullopt;
    }
    // The program itself is not found by its path, and is never unloaded anyway.
    return find_loaded(info.dli_fname);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        // The library held so far is released first, since its handle would be lost when
        // overwritten; the source is left null, so its destructor closes nothing.
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { unload(); }

void* SharedLibrary::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

void SharedLibrary::unload() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

void* detail::library_unload_function() noexcept { return reinterpret_cast<void*>(&::dlclose); }

void end_library_use_on_this_thread() noexcept {}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// What /proc/<pid>/stat tells of a process.
struct ProcStat {
    char state = '?';
    long threads = 0;
    unsigned long long start_ticks = 0;  // clock ticks from boot to its start
};

enum class ProcRead { Read, NoSuchProcess, Unreadable };

// Fills `out` only when it returns Read. A process that is gone is kept apart from a stat that
// cannot be read, because process_alive asks in another way only for the latter.
ProcRead read_proc_stat(std::uint32_t pid, ProcStat& out) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? ProcRead::NoSuchProcess : ProcRead::Unreadable;
    char text[1024];
    ssize_t got = 0;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno. ESRCH from the read means that the process
    // ended after the open.
    const int read_errno = errno;
    ::close(fd);
    if (got <= 0) return got < 0 && read_errno == ESRCH ? ProcRead::NoSuchProcess : ProcRead::Unreadable;
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields
    // are counted from the last ')'.
    const char* rest = std::strrchr(text, ')');
    if (rest == nullptr) return ProcRead::Unreadable;
    char state = '?';
    long threads = 0;
    unsigned long long start = 0;
    // Fields 3 (state), 20 (threads) and 22 (start time).
    if (std::sscanf(rest + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld %*d %llu",
                    &state, &threads, &start) != 3) {
        return ProcRead::Unreadable;
    }
    out = ProcStat{state, threads, start};
    return ProcRead::Read;
}

}  // namespace

std::uint32_t process_start_stamp(std::uint32_t pid) {
    ProcStat stat;
    // 0 stands for "not known", which process_alive takes as no stamp to compare.
    if (pid == 0 || read_proc_stat(pid, stat) != ProcRead::Read) return 0;
    return static_cast<std::uint32_t>(stat.start_ticks);
}

bool process_alive(std::uint32_t pid, std::uint32_t start_stamp) {
    // kill with id 0 would address this process's own group and so seem to find a process.
    if (pid == 0) return false;
    ProcStat stat;
    switch (read_proc_stat(pid, stat)) {
        case ProcRead::NoSuchProcess:
            return false;
        case ProcRead::Unreadable:
            // Without /proc only the existence of the id can be asked.
            if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
            // EPERM means that the process exists but may not be signalled by this user.
            return errno == EPERM;
        case ProcRead::Read:
            break;
    }
    // Both sides are cut to 32 bits in the same way: a start at tick 4294967301 gives stamp 5 here
    // and in process_start_stamp.
    if (start_stamp != 0 && static_cast<std::uint32_t>(stat.start_ticks) != start_stamp) return false;
    // A zombie has ended and only waits for its parent; but a first thread that ended
    // while others run shows as one too, and its process still lives.
    const bool ended = stat.state == 'Z' || stat.state == 'X' || stat.state == 'x';
    return !ended || stat.threads > 1;
}

std::size_t open_handle_count() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    // If the listing could not be opened the count is 0, and subtracting would wrap round.
    return count > 0 ? count - 1 : 0;  // not the descriptor of the listing itself
}

ost::Result<Process> Process::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `owned` is complete, as growing it could move the strings. It
    // must outlive the spawn call.
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number and does not report through errno.
    if (rc != 0) return ost::fail(rc, "cannot start " + owned[0] + ": " + std::strerror(rc));
    Process process;
    process.pid_ = static_cast<std::uint32_t>(pid);
    return process;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // A child still running is killed and reaped before its id is overwritten, so it leaves no
        // zombie behind.
        if (pid_ != 0 && !exit_code_) {
            kill();
            wait();
        }
        pid_ = std::exchange(other.pid_, 0);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    }
    return *this;
}

Process::~Process() {
    if (pid_ != 0 && !exit_code_) {
        kill();
        wait();
    }
}

// Without a limit it blocks until the child ends; with one it polls, and a limit of 0 checks once.
// nullopt means no exit code was obtained, whether from time running out, a failed waitpid or no
// child.
std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> limit) {
    if (exit_code_ || pid_ == 0) return exit_code_;
    const auto end = monotonic_now() + (limit ? *limit : std::chrono::milliseconds(0));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, limit ? WNOHANG : 0);
        if (done == static_cast<pid_t>(pid_)) {
            // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9,
            // gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (limit && monotonic_now() >= end) return std::nullopt;
        // A child cannot be waited for with a limit on POSIX without a signal handler;
        // short naps keep this simple for the few places (tests) that use it.
        if (limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Process::kill() {
    // Once the child is reaped the system may give its id to another process, so the stored exit
    // code blocks the signal.
    if (pid_ != 0 && !exit_code_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void exit_immediately(int code) { ::_exit(code); }

}  // namespace platform
