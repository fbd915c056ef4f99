#include <windows.h>

#include <atomic>

#include "platform/clock.hpp"

namespace platform {

namespace {

// The counter's frequency, fixed at boot. Kept in a plain atomic rather than a function-local
// static: the first pass through such a static goes through the threads library, which then
// keeps a record of the calling thread that only the thread's detach from this library
// frees (a library unloaded while the thread lives leaves it behind, with its handles).
std::int64_t counter_frequency() {
    static std::atomic<std::int64_t> known{0};
    std::int64_t frequency = known.load(std::memory_order_relaxed);
    if (frequency == 0) {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        frequency = static_cast<std::int64_t>(f.QuadPart);
        known.store(frequency, std::memory_order_relaxed);
    }
    return frequency;
}

}  // namespace

std::chrono::nanoseconds monotonic_now() {
    const std::int64_t frequency = counter_frequency();
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    const std::int64_t ticks = counter.QuadPart;
    const std::int64_t seconds = ticks / frequency;
    const std::int64_t rest = ticks % frequency;
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(rest * 1'000'000'000 / frequency);
}

std::int64_t wall_clock_ms() {
    // The precise clock exists from Windows 8 on; on Windows 7 the plain one serves. Kept
    // in a plain atomic, as the counter's frequency is.
    using SystemTimeFn = VOID(WINAPI*)(LPFILETIME);
    static std::atomic<SystemTimeFn> known{nullptr};
    SystemTimeFn system_time = known.load(std::memory_order_relaxed);
    if (system_time == nullptr) {
        const auto precise = reinterpret_cast<SystemTimeFn>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
        system_time = precise ? precise : &::GetSystemTimeAsFileTime;
        known.store(system_time, std::memory_order_relaxed);
    }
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
