#include <windows.h>

#include <string>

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

}  // namespace platform
