#pragma once
// Runtime threads: the worker threads that drive a state machine with timer events.
//
// A runtime thread sleeps on its wake event (no deadline) or on its wake event and its
// waitable timer (a deadline). When the deadline has passed it clears it and dispatches
// the owner's timer event, with the thread's tag, into the machine. Any thread may move
// the deadline (earlier, later, or away); the runtime thread then re-arms its timer.
// ThreadControl is the control block that the owner and the thread share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ostbus/state_machine/event_kind.hpp"
#include "platform/clock.hpp"
#include "platform/handle.hpp"
#include "platform/result.hpp"
#include "platform/sync.hpp"

namespace ostbus {

// The monotonic clock of the CAN network system (the performance counter on Windows).
struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(platform::monotonic_now()); }
};
using Instant = MonotonicClock::time_point;

// `from` plus `after`, held at the ends of the clock's range instead of overflowing.
Instant add_saturating(Instant from, std::chrono::nanoseconds after);

// The relative due time of a timer for a deadline `remaining` away, in units of
// 100 nanoseconds, rounded up so that the timer never fires before the deadline;
// 0 (fire at once) for a deadline that has passed.
std::int64_t timer_due_time(std::chrono::nanoseconds remaining);

class ThreadControl : public std::enable_shared_from_this<ThreadControl> {
    struct PrivateTag {};

public:
    // Creates the wake event and the timer; no deadline, no thread.
    static ost::Result<std::shared_ptr<ThreadControl>> create();

    ThreadControl(PrivateTag, platform::Event wake, platform::WaitableTimer timer);
    ThreadControl(const ThreadControl&) = delete;
    ThreadControl& operator=(const ThreadControl&) = delete;
    ~ThreadControl();

    // Sets the deadline to now plus `after` (none: no timer event pending), replacing
    // whatever was set before, and wakes the runtime thread.
    void schedule(std::optional<std::chrono::nanoseconds> after);
    // The same with an instant computed by the caller.
    void set_deadline(std::optional<Instant> deadline);
    std::optional<Instant> deadline() const;

    // Ends the runtime thread and waits until it has ended; from the runtime thread
    // itself it returns at once and the thread ends after the current dispatch. No timer
    // event is dispatched once it has returned (on another thread). The control block
    // can be started again afterwards.
    void stop();

    // Starts a runtime thread called `name` that calls `on_timer` each time the deadline
    // passes, unless one is running. True when a thread was started. spawn_runtime below
    // is the usual way in.
    bool start(std::string name, std::function<void()> on_timer);

private:
    struct Run {
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
    };

    void run_loop(const Run& run, const std::function<void()>& on_timer);
    bool take_passed_deadline();

    platform::Event wake_;
    platform::WaitableTimer timer_;  // declared after the event: closed first

    mutable std::mutex deadline_mutex_;
    std::optional<Instant> deadline_;

    std::mutex slot_mutex_;
    std::thread thread_;
    std::shared_ptr<Run> run_;  // the stop flag of the thread in the slot
};

// Starts the runtime thread of `control` that dispatches `timer_event` with `tag` into
// `machine`, which the thread holds alive while it runs. False when a thread is running
// already or none could be started.
template <typename Machine, MachineEvent E>
bool spawn_runtime(std::string name, const std::shared_ptr<ThreadControl>& control,
                   std::shared_ptr<Machine> machine, E timer_event, std::uint32_t tag) {
    return control->start(std::move(name), [machine = std::move(machine), event = std::move(timer_event), tag] {
        machine->dispatch(event, tag);
    });
}

// The same with a weak reference: nothing is dispatched once the machine is gone, and
// the thread goes on until it is stopped.
template <typename Machine, MachineEvent E>
bool spawn_runtime(std::string name, const std::shared_ptr<ThreadControl>& control,
                   std::weak_ptr<Machine> machine, E timer_event, std::uint32_t tag) {
    return control->start(std::move(name), [machine = std::move(machine), event = std::move(timer_event), tag] {
        if (std::shared_ptr<Machine> strong = machine.lock()) strong->dispatch(event, tag);
    });
}

// What a reader thread waits on: the receive event of an open driver channel (owned by
// the channel, never closed here) and a timer of its own.
struct ReaderWaitHandle {
    platform::NativeHandle receive_event = platform::invalid_handle;
    platform::WaitableTimer timer;
};

// Pairs the channel's receive event with a new timer; fails with -30 (internal error of
// the driver's status list) when no timer can be created.
ost::Result<ReaderWaitHandle> create_wait_handle(platform::NativeHandle receive_event);

}  // namespace ostbus
