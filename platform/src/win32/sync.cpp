/*
 * Wraps auto-reset events and waitable timers, and waits for the first of several handles. The
 * create calls return an owning object or the system's error; wait_any then takes the native
 * handles and reports which one ended the wait. As the objects reset themselves, a wait that one
 * of them ends also uses up its signal.
 */
#include <windows.h>

#include <vector>

#include "platform/sync.hpp"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {

ost::Result<Event> Event::create() {
    HANDLE handle = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        const auto err = ::GetLastError();
        return ost::fail(static_cast<std::int32_t>(err), "CreateEventW failed: " + error_text(err));
    }
    Event event;
    event.handle_.reset(handle);
    return event;
}

bool Event::set() { return ::SetEvent(handle_.get()) != 0; }

ost::Result<WaitableTimer> WaitableTimer::create() {
    HANDLE handle = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    // A system that doesn't know the high-resolution flag refuses the call above; an ordinary
    // timer, auto-reset as well, takes its place.
    if (handle == nullptr) handle = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (handle == nullptr) {
        const auto err = ::GetLastError();
        return ost::fail(static_cast<std::int32_t>(err), "CreateWaitableTimerW failed: " + error_text(err));
    }
    WaitableTimer timer;
    timer.handle_.reset(handle);
    return timer;
}

bool WaitableTimer::set_relative(std::int64_t due_100ns) {
    LARGE_INTEGER due;
    // Units of 100 ns: 10'000 becomes -10'000, 1 ms from now. 0 is an absolute time long past, so
    // the timer fires at once.
    due.QuadPart = due_100ns <= 0 ? 0 : -due_100ns;  // negative: relative to now
    return ::SetWaitableTimer(handle_.get(), &due, 0, nullptr, nullptr, FALSE) != 0;
}

bool WaitableTimer::cancel() {
    // Cancelling alone leaves a timer that has already fired signalled. Setting it first
    // clears the signal, so a cancelled timer never wakes a wait, as on POSIX.
    LARGE_INTEGER far_away;
    far_away.QuadPart = -36'000'000'000'000LL;  // 1000 hours from now
    if (!::SetWaitableTimer(handle_.get(), &far_away, 0, nullptr, nullptr, FALSE)) return false;
    // Cancelled before the signal is consumed, so that no later firing can follow the wait below.
    const bool cancelled = ::CancelWaitableTimer(handle_.get()) != 0;
    ::WaitForSingleObject(handle_.get(), 0);  // consumes a signal given meanwhile (auto-reset)
    return cancelled;
}

WaitResult wait_any(std::span<const NativeHandle> handles, std::optional<std::chrono::nanoseconds> limit) {
    DWORD timeout = INFINITE;
    if (limit) {
        // Rounded up to whole milliseconds so that a wait doesn't end early: 1 ns gives 1 ms,
        // 1'500'000 ns gives 2 ms, while 0 or less only polls.
        const auto ms = (std::max<std::int64_t>(limit->count(), 0) + 999'999) / 1'000'000;
        // INFINITE itself would mean no limit, so a long finite limit stops one below it.
        timeout = static_cast<DWORD>(std::min<std::int64_t>(ms, INFINITE - 1));
    }
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (rc == WAIT_TIMEOUT) return {WaitResult::Kind::Timeout};
    // With several handles signalled, the lowest index is reported. Windows refuses an empty list
    // or more than 64 handles, which ends as Failed.
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + handles.size()) {
        return {WaitResult::Kind::Signalled, static_cast<std::size_t>(rc - WAIT_OBJECT_0)};
    }
    return {WaitResult::Kind::Failed};
}

}  // namespace platform
