#pragma once
// One-shot waiters: let a thread that is not a device's own wait, with a time limit,
// until the device publishes a given notification.
//
// A waiter is a two-state machine ("armed", "triggered") subscribed to the device's
// notifier. The publishing thread dispatches into it; on the first event equal to a
// target the machine moves to "triggered", latches the result and wakes every waiting
// thread before the publishing call returns. Later events change nothing.
//
// Make the waiter before setting off the change it waits for, so that nothing is
// missed; a notification that came before the wait is answered at once. The waiter owns
// its subscription: releasing the last reference to it removes it from the notifier.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostbus/state_machine/event_kind.hpp"
#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/notifier.hpp"

namespace ostbus {

namespace detail {

// The answer a waiter latches and the threads that wait for it.
template <typename T>
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;  // set once

    // Keeps the first value stored; wakes nobody.
    void store(T v) {
        std::lock_guard lock(mutex);
        if (!value) value = std::move(v);
    }
    void wake_all() { changed.notify_all(); }

    // The latched value, waiting for it up to `limit` (zero or less: no waiting).
    std::optional<T> wait(std::chrono::nanoseconds limit) {
        std::unique_lock lock(mutex);
        if (!value && limit > std::chrono::nanoseconds::zero()) {
            // Far beyond any real limit, and safe to add to the clock.
            constexpr std::chrono::nanoseconds longest = std::chrono::hours(24 * 365 * 100);
            const auto deadline = std::chrono::steady_clock::now() + std::min(limit, longest);
            changed.wait_until(lock, deadline, [this] { return value.has_value(); });
        }
        return value;
    }
};

inline const char* waiter_state_name(bool armed, bool triggered) {
    return armed ? "armed" : triggered ? "triggered" : "unknown";
}

}  // namespace detail

// Waits for one target event.
template <MachineEvent E>
    requires std::equality_comparable<E>
class EventWaiter {
    struct Context {
        E target;
        std::shared_ptr<detail::Latch<bool>> trigger;
    };
    using Machine = StateMachine<Context, E>;
    using Handler = typename Machine::Handler;
    using Result = typename Machine::Result;
    struct PrivateTag {};

public:
    // An armed waiter named `name`, subscribed to `notifier` with tag 0.
    static std::shared_ptr<EventWaiter> create(std::string name, Notifier<E>& notifier, E target) {
        return std::make_shared<EventWaiter>(PrivateTag{}, std::move(name), notifier, std::move(target));
    }

    EventWaiter(PrivateTag, std::string name, Notifier<E>& notifier, E target)
        : trigger_(std::make_shared<detail::Latch<bool>>()),
          machine_(Machine::create(std::move(name), &armed, &state_name_of, Context{std::move(target), trigger_})) {
        machine_->subscribe_to(notifier, 0);
    }
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;
    ~EventWaiter() { machine_->unsubscribe_all(); }

    // True when the target has been seen, before the call or within `limit`.
    bool wait(std::chrono::nanoseconds limit) const { return trigger_->wait(limit).has_value(); }

    const std::string& name() const { return machine_->name(); }
    std::string state_name() const { return machine_->state_name(); }

private:
    static Result armed(Context& context, const E& event, std::uint32_t) {
        if (event == context.target) return Result::transition(&triggered);
        return Result::stay();
    }

    static Result triggered(Context& context, const E& event, std::uint32_t) {
        if (kind_of(event) == EventKind::Entry) {
            context.trigger->store(true);
            context.trigger->wake_all();
        }
        return Result::stay();
    }

    static const char* state_name_of(Handler handler) {
        return detail::waiter_state_name(handler == &armed, handler == &triggered);
    }

    std::shared_ptr<detail::Latch<bool>> trigger_;
    std::shared_ptr<Machine> machine_;
};

// Waits for the first of several target events and tells which one it was.
template <MachineEvent E>
    requires std::equality_comparable<E>
class CapturingEventWaiter {
    struct Context {
        std::vector<E> targets;
        std::shared_ptr<detail::Latch<E>> capture;
    };
    using Machine = StateMachine<Context, E>;
    using Handler = typename Machine::Handler;
    using Result = typename Machine::Result;
    struct PrivateTag {};

public:
    // An armed waiter named `name` for `targets` (compared in this order), subscribed to
    // `notifier` with tag 0.
    static std::shared_ptr<CapturingEventWaiter> create(std::string name, Notifier<E>& notifier,
                                                        std::vector<E> targets) {
        return std::make_shared<CapturingEventWaiter>(PrivateTag{}, std::move(name), notifier,
                                                      std::move(targets));
    }

    CapturingEventWaiter(PrivateTag, std::string name, Notifier<E>& notifier, std::vector<E> targets)
        : capture_(std::make_shared<detail::Latch<E>>()),
          machine_(Machine::create(std::move(name), &armed, &state_name_of,
                                   Context{std::move(targets), capture_})) {
        machine_->subscribe_to(notifier, 0);
    }
    CapturingEventWaiter(const CapturingEventWaiter&) = delete;
    CapturingEventWaiter& operator=(const CapturingEventWaiter&) = delete;
    ~CapturingEventWaiter() { machine_->unsubscribe_all(); }

    // A copy of the first matching event seen, before the call or within `limit`; none
    // when the limit passed first. The captured event stays: later calls return it too.
    std::optional<E> wait_event(std::chrono::nanoseconds limit) const { return capture_->wait(limit); }

    const std::string& name() const { return machine_->name(); }
    std::string state_name() const { return machine_->state_name(); }

private:
    static Result armed(Context& context, const E& event, std::uint32_t) {
        for (const E& target : context.targets) {
            if (event == target) {
                context.capture->store(event);
                return Result::transition(&triggered);
            }
        }
        return Result::stay();
    }

    static Result triggered(Context& context, const E& event, std::uint32_t) {
        // The capture is in place already; entering wakes the sleepers.
        if (kind_of(event) == EventKind::Entry) context.capture->wake_all();
        return Result::stay();
    }

    static const char* state_name_of(Handler handler) {
        return detail::waiter_state_name(handler == &armed, handler == &triggered);
    }

    std::shared_ptr<detail::Latch<E>> capture_;
    std::shared_ptr<Machine> machine_;
};

}  // namespace ostbus
