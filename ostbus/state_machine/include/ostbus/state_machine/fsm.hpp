#pragma once
// State machines whose states are plain handler functions.
//
// A handler receives (context, event, tag) and answers Stay or Transition to a next
// handler; a state is its handler. Dispatch runs on the calling thread and is serialised
// per machine: the dispatch lock is held for the whole dispatch, the state lock around
// the handler calls. Every transition, also to the same handler, delivers Exit to the
// old state and Entry to the new one, and the Entry's own answer is followed in the
// same dispatch. Dispatching a machine again from inside its own dispatch on the same
// thread is a programming error that ends the process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostbus/state_machine/event_kind.hpp"
#include "ostbus/state_machine/notifier.hpp"

namespace ostbus {

template <typename Context, MachineEvent E>
struct HandlerResult;

template <typename Context, MachineEvent E>
using StateHandler = HandlerResult<Context, E> (*)(Context& context, const E& event, std::uint32_t tag);

template <typename Context, MachineEvent E>
struct HandlerResult {
    enum class Kind { Stay, Transition };
    Kind kind = Kind::Stay;
    StateHandler<Context, E> next = nullptr;

    static HandlerResult stay() { return {Kind::Stay, nullptr}; }
    static HandlerResult transition(StateHandler<Context, E> next) { return {Kind::Transition, next}; }
};

namespace detail {
// The machines whose dispatch is in progress on the calling thread, innermost first: a
// list threaded through the dispatch frames themselves, so the per-thread state is one
// plain pointer (thread-local objects with destructors are not safe at thread exit on
// every toolchain we build with).
struct DispatchFrame {
    const void* machine;
    DispatchFrame* outer;
};
bool dispatch_in_progress(const void* machine);
void push_dispatch(DispatchFrame& frame);
void pop_dispatch(DispatchFrame& frame);
// Reports a dispatch of a machine from inside its own dispatch and ends the process.
[[noreturn]] void fatal_nested_dispatch(const std::string& machine_name);

inline constexpr const char* nested_dispatch_message =
    "nested dispatch is not allowed; dispatch must come from outside the state handler";
}  // namespace detail

template <typename Context, MachineEvent E>
class StateMachine final : public Subscriber<E>,
                           public std::enable_shared_from_this<StateMachine<Context, E>> {
    struct PrivateTag {};

public:
    using Handler = StateHandler<Context, E>;
    using Result = HandlerResult<Context, E>;
    using StateNameFunction = const char* (*)(Handler handler);

    // A machine in state `initial`; no event is delivered (the owner dispatches Entry
    // when its initial state has work to do on entry). The context is built in place.
    template <typename... Args>
    static std::shared_ptr<StateMachine> create(std::string name, Handler initial,
                                                StateNameFunction state_names, Args&&... context_args) {
        return std::make_shared<StateMachine>(PrivateTag{}, std::move(name), initial, state_names,
                                              std::forward<Args>(context_args)...);
    }

    template <typename... Args>
    StateMachine(PrivateTag, std::string name, Handler initial, StateNameFunction state_names,
                 Args&&... context_args)
        : name_(name.empty() ? std::string("fsm") : std::move(name)),
          state_names_(state_names),
          context_(std::forward<Args>(context_args)...),
          current_(initial),
          entry_(make_event<E>(EventKind::Entry)),
          exit_(make_event<E>(EventKind::Exit)) {}

    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // Delivers one event to the current state and runs the transitions that follow.
    void dispatch(const E& event, std::uint32_t tag) {
        if (detail::dispatch_in_progress(this)) detail::fatal_nested_dispatch(name_);
        std::lock_guard dispatch_lock(dispatch_mutex_);
        struct Frame : detail::DispatchFrame {
            explicit Frame(const void* machine) : DispatchFrame{machine, nullptr} { detail::push_dispatch(*this); }
            ~Frame() { detail::pop_dispatch(*this); }
        } frame(this);
        std::lock_guard state_lock(state_mutex_);
        Result result = current_(context_, event, tag);
        while (result.kind == Result::Kind::Transition) {
            current_(context_, exit_, 0);  // an exit action cannot redirect the transition
            current_ = result.next;
            result = current_(context_, entry_, 0);
        }
    }

    // A machine receives what it subscribed to as a dispatch.
    void notify(const E& event, std::uint32_t tag) override { dispatch(event, tag); }

    // The name of the current state; waits for a dispatch in progress to end. Must not be
    // called from the machine's own handlers.
    std::string state_name() const {
        std::lock_guard state_lock(state_mutex_);
        if (state_names_ == nullptr) return "unnamed";
        return state_names_(current_);
    }

    const std::string& name() const { return name_; }

    // The owner's data the handlers work on. Outside a dispatch the owner guards what it
    // shares with the handlers by its own locks.
    Context& context() { return context_; }
    const Context& context() const { return context_; }

    // Subscribes this machine (the notifier holds it alive meanwhile) and keeps the receipt.
    void subscribe_to(Notifier<E>& notifier, std::uint32_t tag) {
        Subscription subscription = notifier.subscribe(this->shared_from_this(), tag);
        std::lock_guard lock(subscriptions_mutex_);
        subscriptions_.push_back(std::move(subscription));
    }

    // Ends every subscription of this machine.
    // Returns once a dispatch in progress on another thread has ended. Not to be called
    // from inside a dispatch of this machine.
    void wait_for_dispatch() { std::lock_guard dispatch_lock(dispatch_mutex_); }

    void unsubscribe_all() {
        std::lock_guard lock(subscriptions_mutex_);
        std::vector<Subscription> subscriptions = std::move(subscriptions_);
        subscriptions_.clear();
        for (Subscription& subscription : subscriptions) subscription.unsubscribe();
    }

private:
    const std::string name_;
    const StateNameFunction state_names_;
    Context context_;
    mutable std::mutex state_mutex_;
    Handler current_;
    std::mutex dispatch_mutex_;
    const E entry_;
    const E exit_;
    std::mutex subscriptions_mutex_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace ostbus
