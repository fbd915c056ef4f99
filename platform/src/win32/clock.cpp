#include <windows.h>

#include "platform/clock.hpp"

namespace platform {

std::chrono::nanoseconds monotonic_now() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    const std::int64_t ticks = counter.QuadPart;
    const std::int64_t seconds = ticks / frequency;
    const std::int64_t rest = ticks % frequency;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1'000'000'000 / frequency);
}

std::int64_t wall_clock_ms() {
    // The precise clock exists from Windows 8 on; on Windows 7 the plain one serves.
    using SystemTimeFn = VOID(WINAPI*)(LPFILETIME);
    static const SystemTimeFn system_time = [] {
        const auto precise = reinterpret_cast<SystemTimeFn>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
        return precise ? precise : &::GetSystemTimeAsFileTime;
    }();
    FILETIME ft;
    system_time(&ft);
    const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::int64_t epoch_difference = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
    return (ticks - epoch_difference) / 10'000;
}

std::chrono::nanoseconds process_cpu_time() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return std::chrono::nanoseconds::zero();
    }
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);  // 100-nanosecond units
}

}  // namespace platform
