#pragma once
// Clocks: a monotonic one with nanosecond resolution and the wall clock.

#include <chrono>
#include <cstdint>

namespace platform {

// Monotonic time since an arbitrary start (QueryPerformanceCounter / CLOCK_MONOTONIC).
std::chrono::nanoseconds monotonic_now();
// Milliseconds since 1970-01-01 UTC.
std::int64_t wall_clock_ms();

// Processor time used by all threads of this process, user and kernel
// (GetProcessTimes / CLOCK_PROCESS_CPUTIME_ID).
std::chrono::nanoseconds process_cpu_time();

}  // namespace platform
