/*
 * Reads the POSIX clocks: monotonic time for intervals, wall time, which can jump when the system
 * clock is set, and the CPU time of all the process's threads.
 */
#include <time.h>

#include "platform/clock.hpp"

namespace platform {

std::chrono::nanoseconds monotonic_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::int64_t wall_clock_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The rest is cut, not rounded: 5 s and 1,999,999 ns give 5001.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::chrono::nanoseconds process_cpu_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace platform
