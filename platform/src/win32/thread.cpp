#include <windows.h>
#include <process.h>

#include <memory>
#include <string>

#include "platform/handle.hpp"
#include "platform/thread.hpp"
#include "platform/wide_text.hpp"

namespace platform {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
}  // namespace

namespace {

// Gives the calling thread `name` in the system's own records (debuggers, crash reports).
void name_thread_in_system(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607 on; look it up rather than link it.
    // Looked up on every call: the first pass through a function-local static goes through
    // the threads library, which then keeps a record of the thread (see run_library_thread).
    const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    set_description(::GetCurrentThread(), widen(name).c_str());
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    detail::remember_thread_name(name);
    name_thread_in_system(name);
}

bool raise_current_thread_priority() {
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
}

namespace {

// What the new thread runs: its name and body, owned by the thread once it started.
struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

unsigned __stdcall run_thread_start(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    set_current_thread_name(start->name);
    start->body();
    return 0;
}

}  // namespace

ost::Result<Thread> start_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    // The size reserves the stack's address range; pages are committed as it grows.
    const std::uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), run_thread_start,
                                                   start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return ost::fail(-1, "failed to start thread: " + error_text(::GetLastError()));
    start.release();  // the thread owns it now
    return Thread(reinterpret_cast<void*>(handle));
}

namespace {

// What a library thread runs, with the reference of the library that it gives back.
struct LibraryThreadStart {
    std::string name;
    std::function<void()> body;
    HMODULE library;
};

DWORD WINAPI run_library_thread(void* argument) {
    HMODULE library = nullptr;
    {
        std::unique_ptr<LibraryThreadStart> start(static_cast<LibraryThreadStart*>(argument));
        library = start->library;
        // Not remembered for logs: the thread-local name would make the threads library
        // keep a record of this thread that only the thread's detach from the library
        // frees, and the library is gone by then when this thread gives it back last.
        name_thread_in_system(start->name);
        start->body();
    }  // the body and what it held go while the library is still there
    // One call of the system gives the reference back and ends the thread, never returning
    // into the library, which may go with the reference.
    ::FreeLibraryAndExitThread(library, 0);
}

}  // namespace

ost::Result<LibraryThread> LibraryThread::start(std::string name, std::function<void()> body) {
    // The reference is taken here, before the thread exists: the owner may let go of the
    // thread and unload the library before the thread has run at all.
    HMODULE library = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&run_library_thread),
                              &library)) {
        return ost::fail(-1, "failed to start thread: " + error_text(::GetLastError()));
    }
    auto start = std::make_unique<LibraryThreadStart>(LibraryThreadStart{std::move(name), std::move(body), library});
    const HANDLE thread = ::CreateThread(nullptr, 0, run_library_thread, start.get(), 0, nullptr);
    if (thread == nullptr) {
        const DWORD error = ::GetLastError();
        ::FreeLibrary(library);
        return ost::fail(-1, "failed to start thread: " + error_text(error));
    }
    start.release();  // the thread owns it now
    ::CloseHandle(thread);  // nobody waits for it
    return LibraryThread();
}

void LibraryThread::let_go() {}

void Thread::join() {
    if (native_ == nullptr) return;
    const HANDLE handle = static_cast<HANDLE>(native_);
    native_ = nullptr;
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

}  // namespace platform
