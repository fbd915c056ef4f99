#pragma once
// Paths of the system, shared libraries and processes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The system Windows directory; on POSIX the directory named by OSTREL_WINDOWS_DIR, else "/etc".
std::filesystem::path windows_directory();
// The full path of the running program and its directory.
std::filesystem::path executable_path();
std::filesystem::path program_directory();

// The value of an environment variable, if set.
std::optional<std::string> environment(const char* name);
// Sets (or, with nullopt, removes) an environment variable of this process.
void set_environment(const char* name, const std::optional<std::string>& value);

// File name of a shared library: "name.dll" on Windows, "libname.so" elsewhere.
std::string shared_library_file_name(std::string_view name);

// Where a library named by file name alone is looked for.
enum class LibrarySearch {
    Standard,          // the system's standard search order
    ProgramAndSystem,  // on Windows the program's directory and the system directory only,
                       // never the current directory: a relative path is taken below those
                       // two, a full path as it is (elsewhere the standard order, which does
                       // not search the current directory)
};

class SharedLibrary {
public:
    // Loads a library by file name or path (LoadLibraryExW / dlopen).
    static ost::Result<SharedLibrary> load(const std::filesystem::path& path,
                                           LibrarySearch search = LibrarySearch::Standard);
    // A new reference to the library at `path` when it is loaded already; none when it
    // is not (it is never loaded here).
    static std::optional<SharedLibrary> find_loaded(const std::filesystem::path& path);
    // A new reference to the shared library whose code this is; none when this code is
    // linked into the program itself.
    static std::optional<SharedLibrary> holding_this_code();

    SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    // The address of an exported function or object, or null.
    void* symbol(const char* name) const;
    template <typename F>
    F function(const char* name) const { return reinterpret_cast<F>(symbol(name)); }

    // Unloads now (as the destructor would).
    void unload();
    // Gives up this reference without unloading, for the caller to give back: its handle
    // (dlopen's, or the module handle), or null when it held none.
    void* release() noexcept { return std::exchange(handle_, nullptr); }

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

std::uint32_t current_process_id();
// When the process `pid` started, folded to 32 bits: with its id it tells the process from
// a later one given the same id. 0 when it cannot be read (no such process).
std::uint32_t process_start_stamp(std::uint32_t pid);
// Whether the process `pid` still runs. A process that ended counts as ended at once, also
// while its parent has not reaped it yet. With a nonzero `start_stamp` (process_start_stamp
// of the process meant), another process that now has the same id counts as the meant one
// having ended.
bool process_alive(std::uint32_t pid, std::uint32_t start_stamp = 0);
// This process's own start stamp, read once per process.
std::uint32_t current_process_start_stamp();
// This process's id (low 32 bits) and start stamp (high 32 bits), with one look at the id.
std::uint64_t current_process_identity();
// Whether `owner` with `owner_start_stamp`, the process recorded as the owner of an entry
// of a table shared between processes, has ended: never for 0 (not known) or for this
// process itself. An entry that bears this process's id but another start stamp was left
// by an earlier process that had the same id, which has ended. Owners are told apart by
// what /proc (or Windows) shows, so only within one process-id namespace.
bool recorded_owner_ended(std::uint32_t owner, std::uint32_t owner_start_stamp);

// A point between two stores of an entry of a table shared between processes, or between two
// steps of letting go of such a table. Tests stop a process there to kill it and look at what
// the survivors make of it; without a hook set (in every program but those tests) it does nothing.
using StorePauseHook = void (*)(const char* point);
void set_store_pause_hook(StorePauseHook hook);
void store_pause_point(const char* point);
// How many operating-system handles (file descriptors on POSIX) this process holds.
std::size_t open_handle_count();

// A child process started from a program path and arguments (no shell involved).
class Process {
public:
    static ost::Result<Process> spawn(const std::filesystem::path& program,
                                      const std::vector<std::string>& args);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();  // kills and reaps a child that is still running

    // The exit code once the child has ended within `limit`; nullopt on time-out.
    std::optional<int> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    void kill();
    std::uint32_t pid() const { return pid_; }

private:
    Process() = default;
    std::uint32_t pid_ = 0;
    std::optional<int> exit_code_;
#ifdef _WIN32
    void* handle_ = nullptr;
#endif
};

// Ends the process at once with `code`, running no destructors or exit handlers
// (tests use it to leave named mutexes held by a dead process).
[[noreturn]] void exit_immediately(int code);

}  // namespace platform
