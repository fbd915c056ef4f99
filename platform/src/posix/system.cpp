#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace platform {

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
    if (dir && !dir->empty()) return *dir;
    return "/etc";
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::filesystem::path program_directory() { return executable_path().parent_path(); }

ost::Result<SharedLibrary> SharedLibrary::load(const std::filesystem::path& path, LibrarySearch) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return ost::fail(-1, "cannot load " + path.string() + ": " + (why ? why : "unknown error"));
    }
    return SharedLibrary(handle);
}

std::optional<SharedLibrary> SharedLibrary::find_loaded(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) return std::nullopt;
    return SharedLibrary(handle);
}

std::optional<SharedLibrary> SharedLibrary::holding_this_code() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&SharedLibrary::holding_this_code), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::nullopt;
    }
    // The program itself is not found by its path, and is never unloaded anyway.
    return find_loaded(info.dli_fname);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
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

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

std::size_t open_handle_count() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count > 0 ? count - 1 : 0;  // not the descriptor of the listing itself
}

ost::Result<Process> Process::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return ost::fail(rc, "cannot start " + owned[0] + ": " + std::strerror(rc));
    Process process;
    process.pid_ = static_cast<std::uint32_t>(pid);
    return process;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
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

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> limit) {
    if (exit_code_ || pid_ == 0) return exit_code_;
    const auto end = monotonic_now() + (limit ? *limit : std::chrono::milliseconds(0));
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, limit ? WNOHANG : 0);
        if (done == static_cast<pid_t>(pid_)) {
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
    if (pid_ != 0 && !exit_code_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void exit_immediately(int code) { ::_exit(code); }

}  // namespace platform
