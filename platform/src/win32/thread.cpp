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

void set_current_thread_name(std::string_view name) {
    detail::remember_thread_name(name);
    // SetThreadDescription exists from Windows 10 1607 on; look it up rather than link it.
    static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    set_description(::GetCurrentThread(), widen(name).c_str());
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

void Thread::join() {
    if (native_ == nullptr) return;
    const HANDLE handle = static_cast<HANDLE>(native_);
    native_ = nullptr;
    ::WaitForSingleObject(handle, INFINITE);
    ::CloseHandle(handle);
}

}  // namespace platform
