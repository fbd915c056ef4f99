/*
 * Covers what the platform layer asks of the system about processes: environment variables,
 * well-known directories, loaded libraries, open handles, and starting, watching and ending
 * processes. SharedLibrary and Process own their system handles and give them up when destroyed or
 * assigned to. A process is identified by its id together with a stamp of its creation time,
 * because Windows uses ids again; process_start_stamp makes the stamp and process_alive compares
 * it.
 */
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "library_search.hpp"
#include "../library_unload.hpp"
#include "platform/handle.hpp"
#include "platform/library_lifetime.hpp"
#include "platform/system.hpp"
#include "platform/wide_text.hpp"

namespace platform {
namespace {

// Appends one argument quoted by the rules that CommandLineToArgvW and the C runtime undo.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // Backslashes alone need no quotes, as they are special only before a quote. An empty argument
    // does need them, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    // The loop has no condition of its own, since backslashes at the very end need handling before
    // it stops.
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubled for the backslashes themselves, plus one to escape the quote: a\"b becomes
            // "a\\\"b".
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line.push_back(*it);
    }
    line.push_back(L'"');
}

}  // namespace

std::optional<std::string> environment(const char* name) {
    const std::wstring wide_name = widen(name);
    const DWORD needed = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // The size counts the terminating NUL, so a variable set to an empty text gives 1, and 0 means
    // that it is not set.
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    // The second call returns the length without the NUL: for "abc", needed is 4 and length 3,
    // which cuts the NUL off.
    value.resize(length);
    return narrow(value);
}

// The C runtime keeps its own copy of the environment, which getenv reads, so both are changed.
// Without a value the variable is removed from both; for _putenv_s an empty text means removal.
void set_environment(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide_name = widen(name);
    if (value) {
        ::SetEnvironmentVariableW(wide_name.c_str(), widen(*value).c_str());
        ::_putenv_s(name, value->c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
        ::_putenv_s(name, "");
    }
}

std::filesystem::path windows_directory() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, length));
}

namespace {

// The system directory (System32), where LOAD_LIBRARY_SEARCH_SYSTEM32 looks.
std::filesystem::path system_directory() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    // A result above MAX_PATH is the size that would have been needed, not a length written, so
    // the buffer holds no path then.
    if (length == 0 || length > MAX_PATH) return {};
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

std::filesystem::path executable_path() {
    // Room for the longest path that Windows allows, so that the name isn't cut off. If the call
    // fails, length is 0 and the path comes out empty.
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

std::filesystem::path program_directory() { return executable_path().parent_path(); }

ost::Result<SharedLibrary> SharedLibrary::load(const std::filesystem::path& path, LibrarySearch search) {
    std::vector<std::filesystem::path> directories;
    // The program's own directory comes before the system's; for another kind of search the list
    // stays empty.
    if (search == LibrarySearch::ProgramAndSystem) directories = {program_directory(), system_directory()};
    const win32::LoadAttempt loaded =
        win32::load_library(path, search, win32::system_load, win32::file_present, directories);
    if (loaded.module == nullptr) {
        // The error is taken from the attempt, as later calls may have changed the thread's last
        // error.
        const DWORD err = loaded.error;
        return ost::fail(static_cast<std::int32_t>(err), "cannot load " + path.string() + ": " + error_text(err));
    }
    return SharedLibrary(loaded.module);
}

std::optional<SharedLibrary> SharedLibrary::find_loaded(const std::filesystem::path& path) {
    HMODULE module = nullptr;
    // Flags of 0 raise the module's count, which balances the FreeLibrary in unload(). Nothing is
    // loaded: a module not yet in the process gives nullopt.
    if (!::GetModuleHandleExW(0, path.wstring().c_str(), &module)) return std::nullopt;
    return SharedLibrary(reinterpret_cast<void*>(module));
}

std::optional<SharedLibrary> SharedLibrary::holding_this_code() {
    // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the module's count goes up by
    // one, as LoadLibrary would make it; FreeLibrary gives it back. For the program's own
    // module that changes nothing.
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&SharedLibrary::holding_this_code), &module)) {
        return std::nullopt;
    }
    return SharedLibrary(reinterpret_cast<void*>(module));
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        // Without the self check, assigning an object to itself would free its library here and
        // leave it empty.
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { unload(); }

// Null for an unknown name as well as for an empty object. The address is good only while the
// library stays loaded.
void* SharedLibrary::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void SharedLibrary::unload() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void* detail::library_unload_function() noexcept {
    // What FreeLibrary does, answering the status STATUS_SUCCESS (0) instead of TRUE.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(ntdll, "LdrUnloadDll"));
}

void end_library_use_on_this_thread() noexcept {
    HMODULE self = nullptr;
    // The count stays unchanged because nothing here would give a reference back.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&end_library_use_on_this_thread), &self)) {
        return;
    }
    // The routines that the system runs when a thread ends are the image's TLS callbacks,
    // listed in its TLS directory; a program has them too, but there the thread's own end
    // runs them, so only a library's are run here.
    const auto* base = reinterpret_cast<const unsigned char*>(self);
    if (self == ::GetModuleHandleW(nullptr)) return;
    // The headers are read from the loaded image: e_lfanew leads from its start to the NT headers,
    // whose data directory gives the TLS directory as an offset from base.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress == 0 || entry.Size < sizeof(IMAGE_TLS_DIRECTORY)) return;
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
    // Unlike the offsets before it, AddressOfCallBacks is already a full address, so base is not
    // added. The list ends with a null entry.
    const auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
    for (; callback != nullptr && *callback != nullptr; ++callback) (*callback)(self, DLL_THREAD_DETACH, nullptr);
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

namespace {

// One entry of the system's list of every open handle (ntdll's information class 64), in
// the layout that ntdll fills in.
struct SystemHandleEntry {
    // The order and widths of these fields must stay as they are; in a 64-bit build an entry takes
    // 40 bytes.
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG attributes;
    ULONG reserved;
};
struct SystemHandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    // Stands for count entries that follow one another in the buffer.
    SystemHandleEntry entries[1];
};
constexpr ULONG system_extended_handle_information = 64;
constexpr LONG status_info_length_mismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

// This process's entries in the system's list of open handles; 0 when the list cannot be read.
std::size_t handles_in_system_list() {
    const auto query = reinterpret_cast<QuerySystemInformationFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 0;
    // Whole entries, so the list is aligned as ntdll writes it; grown until it fits.
    std::vector<SystemHandleEntry> buffer(1024);
    for (;;) {
        const auto bytes = static_cast<ULONG>(buffer.size() * sizeof(SystemHandleEntry));
        ULONG needed = 0;
        const LONG status = query(system_extended_handle_information, buffer.data(), bytes, &needed);
        // Tested before the general failure check, since this status is negative too and would
        // otherwise end the search.
        if (status == status_info_length_mismatch) {
            // At least doubled, with 64 entries to spare beyond what ntdll asked for, because
            // handles may be opened before the next call. From 1024 entries it goes to 2048 or
            // more.
            const std::size_t wanted = std::max<std::size_t>(buffer.size() * 2, needed / sizeof(SystemHandleEntry) + 64);
            // Gives up beyond 16'777'216 entries, which bounds the memory used and ends the loop.
            if (wanted > (std::size_t{1} << 24)) return 0;
            buffer.resize(wanted);
            continue;
        }
        if (status < 0) return 0;
        const auto* list = reinterpret_cast<const SystemHandleList*>(buffer.data());
        const ULONG_PTR self = ::GetCurrentProcessId();
        // The header takes room from the first entry: in a 64-bit build, 1024 entries are 40960
        // bytes, less 16 for the header, so 1023 fit. Limiting the count to this keeps the loop
        // inside the buffer.
        const std::size_t fits = (bytes - offsetof(SystemHandleList, entries)) / sizeof(SystemHandleEntry);
        const std::size_t listed = std::min<std::size_t>(list->count, fits);
        std::size_t count = 0;
        for (std::size_t i = 0; i < listed; ++i) {
            if (list->entries[i].process_id == self) ++count;
        }
        return count;
    }
}

}  // namespace

std::size_t open_handle_count() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
    // Wine answers 0 there, but lists the handles among the system's.
    return handles_in_system_list();
}

namespace {

// The creation time of a process in milliseconds, folded to 32 bits; 0 when unknown.
std::uint32_t creation_stamp(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    const std::uint64_t ticks = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    // Ticks of 100 ns become milliseconds, of which the low 32 bits stay. The stamp therefore
    // repeats after about 49.7 days; it serves to compare for equality, not to order processes.
    return static_cast<std::uint32_t>(ticks / 10'000);
}

}  // namespace

std::uint32_t process_start_stamp(std::uint32_t pid) {
    if (pid == 0) return 0;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return 0;
    const std::uint32_t stamp = creation_stamp(process);
    ::CloseHandle(process);
    return stamp;
}

bool process_alive(std::uint32_t pid, std::uint32_t start_stamp) {
    if (pid == 0) return false;
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A refused access proves that the process exists, so it counts as alive; other failures count
    // as gone.
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // An ended process can still be opened while somebody holds a handle to it, so opening it is
    // not enough: only one still running makes this wait time out.
    bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (alive && start_stamp != 0) {
        const std::uint32_t stamp = creation_stamp(process);
        // A different stamp means that the id now belongs to another process. A stamp that can't
        // be read leaves the answer at alive, and a start_stamp of 0 skips the comparison.
        alive = stamp == 0 || stamp == start_stamp;
    }
    ::CloseHandle(process);
    return alive;
}

ost::Result<Process> Process::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::wstring line;
    // By convention the first argument is the program itself, so the child finds args from index 1
    // on.
    append_quoted(line, program.wstring());
    for (const auto& arg : args) {
        line.push_back(L' ');
        append_quoted(line, widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence the writable data(). TRUE passes every
    // inheritable handle of this process on to the child.
    if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &info)) {
        const DWORD err = ::GetLastError();
        return ost::fail(static_cast<std::int32_t>(err), "cannot start " + program.string() + ": " + error_text(err));
    }
    ::CloseHandle(info.hThread);
    Process process;
    process.pid_ = info.dwProcessId;
    // Kept open until the object lets go: it is what wait() and kill() work on, and it keeps the
    // id from being given to another process.
    process.handle_ = info.hProcess;
    return process;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) {
            // A child not yet known to have ended is killed and waited for before its handle
            // closes, so assigning over a Process ends its child, as destroying it does.
            if (!exit_code_) {
                kill();
                wait();
            }
            ::CloseHandle(handle_);
        }
        pid_ = std::exchange(other.pid_, 0);
        exit_code_ = std::exchange(other.exit_code_, std::nullopt);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Process::~Process() {
    if (handle_ == nullptr) return;
    if (!exit_code_) {
        kill();
        wait();
    }
    ::CloseHandle(handle_);
}

std::optional<int> Process::wait(std::optional<std::chrono::milliseconds> limit) {
    // The exit code is kept once read, so later calls return it without waiting. An object without
    // a process gives nullopt.
    if (exit_code_ || handle_ == nullptr) return exit_code_;
    const DWORD timeout = limit ? static_cast<DWORD>(std::min<std::int64_t>(limit->count(), INFINITE - 1)) : INFINITE;
    // Running out of time and a failed wait look the same to the caller, and the child keeps
    // running in either case.
    if (::WaitForSingleObject(handle_, timeout) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    exit_code_ = static_cast<int>(code);
    return exit_code_;
}

void Process::kill() {
    // Only asks for the end, with 137 as the exit code that wait() then reports; the process may
    // still exist for a moment, so callers that need it gone call wait() next.
    if (handle_ != nullptr && !exit_code_) ::TerminateProcess(handle_, 137);
}

// Ends the process without running destructors, atexit functions or the libraries' detach
// routines. ExitProcess, which does run the detach routines, is reached only if the first call
// fails.
void exit_immediately(int code) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
