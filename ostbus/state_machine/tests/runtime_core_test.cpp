/*
 * Tests the thread that turns deadlines into timer events for a state machine. A control block
 * holds at most one deadline; spawn_runtime ties it to a machine, an event and a tag, and the
 * thread dispatches that event when the deadline is reached. The handler on_tick records time, tag
 * and thread of each hit, and can set the next deadline or stop the runtime from inside. The tests
 * poll these records from outside. Separate checks cover the deadline arithmetic and the timer
 * paired with a receive event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/runtime_core.hpp"
#include "test_event.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using ostbus::EventKind;
using ostbus::Instant;
using ostbus::MonotonicClock;
using ostbus::ThreadControl;
using ostbus_test::TestEvent;

TEST(RuntimeTimer, DueTimeIsRoundedUpToWholeHundredNanoseconds) {
    // The result counts units of 100ns, rounded up so that a timer cannot fire early: 101ns
    // becomes 2 units, or 200ns. Time already past gives 0. For the largest duration the expected
    // value is built by dividing first and adding 1 after, since adding before the division would
    // overflow.
    const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> cases = {
        {150ns, 2}, {100ns, 1}, {101ns, 2}, {1ns, 1}, {0ns, 0}, {-5ns, 0}, {-10s, 0}, {1s, 10'000'000},
        {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max().count() / 100 + 1},
    };
    for (const auto& [remaining, due] : cases) {
        EXPECT_EQ(ostbus::timer_due_time(remaining), due) << remaining.count() << " ns";
    }
}

TEST(RuntimeTimer, DeadlinesSaturateAtTheEndsOfTheClock) {
    const Instant now = MonotonicClock::now();
    // A plain sum would overflow here. The result is held at the end of the clock's range instead,
    // at the lower end as well: 5ns above the minimum less 10ns gives the minimum.
    EXPECT_EQ(ostbus::add_saturating(now, std::chrono::nanoseconds::max()), Instant::max());
    EXPECT_EQ(ostbus::add_saturating(Instant::min() + 5ns, -10ns), Instant::min());
    EXPECT_EQ(ostbus::add_saturating(now, 5ns), now + 5ns);
}

// A machine that records every timer event it receives.
struct Timed {
    struct Hit {
        Instant at;
        std::uint32_t tag;
        std::thread::id thread;
    };
    // Guards hits, which the runtime thread fills while the test thread reads.
    std::mutex mutex;
    std::vector<Hit> hits;

    std::shared_ptr<ThreadControl> control;
    // Weak, because the machine owns this context and a strong pointer would keep it alive for
    // good.
    std::weak_ptr<ostbus::StateMachine<Timed, TestEvent>> self;
    // Not covered by the mutex: the tests set this and the flag below before they spawn the
    // thread, and from then on only the handler touches them.
    int rearm = 0;                  // schedule again at once this many times
    bool stop_and_respawn = false;  // on the next timer event: stop from here, start anew

    std::size_t count() {
        std::lock_guard lock(mutex);
        return hits.size();
    }
    // Returns a copy, so the caller can look through the hits while new ones arrive.
    std::vector<Hit> snapshot() {
        std::lock_guard lock(mutex);
        return hits;
    }
};
using TimedMachine = ostbus::StateMachine<Timed, TestEvent>;

TimedMachine::Result on_tick(Timed& context, const TestEvent& event, std::uint32_t tag) {
    // Entry, Exit and other kinds are neither counted nor able to schedule anything.
    if (event.kind() != EventKind::Timer) return TimedMachine::Result::stay();
    {
        std::lock_guard lock(context.mutex);
        context.hits.push_back({MonotonicClock::now(), tag, std::this_thread::get_id()});
    }
    if (context.stop_and_respawn) {
        // Cleared first, so that the events of the new thread do not stop and respawn again.
        context.stop_and_respawn = false;
        context.control->stop();  // returns at once on the runtime thread itself
        ostbus::spawn_runtime("respawned", context.control, context.self.lock(), TestEvent(EventKind::Timer), 2);
        // Set after the spawn but still in time: the machine runs one dispatch at a time, so the
        // new thread cannot enter this handler before it returns. This event takes the count from
        // 20 to 19 and schedules; the last of the 20 events that follow finds 0 and schedules
        // nothing, which makes 21 hits.
        context.rearm = 20;
    }
    if (context.rearm > 0) {
        --context.rearm;
        // A zero delay asks for the next event at once, after this handler has returned.
        context.control->schedule(0ns);
    }
    return TimedMachine::Result::stay();
}

struct Runtime {
    std::shared_ptr<ThreadControl> control = ThreadControl::create().value();
    std::shared_ptr<TimedMachine> machine = TimedMachine::create("timed", &on_tick, nullptr);

    Runtime() {
        machine->context().control = control;
        machine->context().self = machine;
    }
    // Also ends the thread when a failed ASSERT leaves the test early.
    ~Runtime() { control->stop(); }
    // Returns false while the control block already has a running thread.
    bool spawn(std::uint32_t tag = 0) {
        return ostbus::spawn_runtime("timed_step", control, machine, TestEvent(EventKind::Timer), tag);
    }
    Timed& timed() { return machine->context(); }
};

TEST(RuntimeThread, ZeroDelayDeliversTheTimerEventPromptlyOnTheRuntimeThread) {
    Runtime runtime;
    ASSERT_TRUE(runtime.spawn(7));
    runtime.control->schedule(0ns);
    ASSERT_TRUE(ost_test::eventually([&] { return runtime.timed().count() == 1; }));
    const auto hit = runtime.timed().snapshot().at(0);
    EXPECT_EQ(hit.tag, 7u);
    EXPECT_NE(hit.thread, std::this_thread::get_id());
    EXPECT_FALSE(runtime.control->deadline().has_value());  // taken with the event
}

// Each step replaces the deadline before it, and nullopt cancels it. With {30ms, 120ms} the event
// may not come before 120ms.
struct DeadlineCase {
    const char* what;
    std::vector<std::optional<std::chrono::milliseconds>> steps;  // offsets from one start
};

TEST(RuntimeThread, TimerEventNeverComesBeforeTheDeadlineInForce) {
    const std::vector<DeadlineCase> cases = {
        {"single", {50ms}},
        {"postponed", {30ms, 120ms}},
        {"brought forward", {10s, 40ms}},
        {"passed", {-5ms}},
        {"cancelled", {30ms, std::nullopt}},
        {"cancelled, then set again", {20ms, std::nullopt, 60ms}},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime runtime;
        ASSERT_TRUE(runtime.spawn());
        const Instant start = MonotonicClock::now();
        std::optional<Instant> final_deadline;
        for (const auto& step : c.steps) {
            // Worked out from the common start and not from the present time, so the time spent in
            // this loop does not shift the deadline.
            final_deadline = step ? std::optional<Instant>(start + *step) : std::nullopt;
            runtime.control->set_deadline(final_deadline);
        }
        if (final_deadline) {
            ASSERT_TRUE(ost_test::eventually([&] { return runtime.timed().count() >= 1; }));
            EXPECT_GE(runtime.timed().snapshot().at(0).at, *final_deadline);
        } else {
            // Waits 150ms, well past the 30ms at which the cancelled deadline would have fired.
            EXPECT_FALSE(ost_test::eventually([&] { return runtime.timed().count() > 0; }, 150ms));
        }
        // Stopped before counting, so no event can arrive between the count and the end of the
        // case.
        runtime.control->stop();
        EXPECT_EQ(runtime.timed().count(), final_deadline ? 1u : 0u);  // one deadline, one event
    }
}

TEST(RuntimeThread, ScheduleWithDurationSetsTheDeadlineFromNow) {
    // No thread is spawned, so nothing takes the deadline and it can be read back.
    auto control = ThreadControl::create().value();
    EXPECT_FALSE(control->deadline().has_value());
    const Instant before = MonotonicClock::now();
    control->schedule(1s);
    ASSERT_TRUE(control->deadline().has_value());
    // The call read the clock somewhere between these two moments, so the deadline must lie within
    // one second of both.
    EXPECT_GE(*control->deadline(), before + 1s);
    EXPECT_LE(*control->deadline(), MonotonicClock::now() + 1s);
    control->schedule(std::chrono::nanoseconds::max());
    EXPECT_EQ(control->deadline(), Instant::max());
    control->schedule(std::nullopt);
    EXPECT_FALSE(control->deadline().has_value());
}

TEST(RuntimeThread, NoTimerEventAfterStopReturnsAndTheBlockCanStartAgain) {
    Runtime runtime;
    // Each event schedules the next, so stop() is called in the middle of a steady stream and not
    // on an idle thread.
    runtime.timed().rearm = 1'000'000;  // keeps the runtime busy with timer events
    ASSERT_TRUE(runtime.spawn());
    EXPECT_FALSE(runtime.spawn());  // one thread per control block
    runtime.control->schedule(0ns);
    ASSERT_TRUE(ost_test::eventually([&] { return runtime.timed().count() >= 5; }));
    runtime.control->stop();
    // Read after stop() has returned; from here on the count must stand still.
    const std::size_t at_stop = runtime.timed().count();
    EXPECT_FALSE(ost_test::eventually([&] { return runtime.timed().count() != at_stop; }, 100ms));

    // Nothing is scheduled by the test this time: the handler's last run left a deadline set, and
    // the new thread is expected to act on it.
    ASSERT_TRUE(runtime.spawn(3));
    ASSERT_TRUE(ost_test::eventually([&] { return runtime.timed().count() > at_stop; }));
    EXPECT_EQ(runtime.timed().snapshot().back().tag, 3u);
}

TEST(RuntimeThread, StopEndsAThreadSleepingWithoutDeadline) {
    Runtime runtime;
    ASSERT_TRUE(runtime.spawn());
    // Called from another thread so that its return can be checked against a limit. With no
    // deadline set, only stop() can wake the sleeping runtime.
    auto stopped = std::async(std::launch::async, [&] { runtime.control->stop(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(runtime.spawn());  // the slot is free again
}

TEST(RuntimeThread, StopFromTheRuntimeThreadReturnsAndTheOldThreadEnds) {
    Runtime runtime;
    runtime.timed().stop_and_respawn = true;
    ASSERT_TRUE(runtime.spawn(1));
    runtime.control->schedule(0ns);
    // The first event stops from the runtime thread, starts a new thread with tag 2 and
    // asks for 20 more events; only the new thread may deliver them.
    ASSERT_TRUE(ost_test::eventually([&] { return runtime.timed().count() == 21; }));
    const auto hits = runtime.timed().snapshot();
    EXPECT_EQ(hits[0].tag, 1u);
    // Everything after the first hit must come from one and the same new thread; a tag 1 here
    // would mean the stopped thread had delivered again.
    for (std::size_t i = 1; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].tag, 2u) << i;
        EXPECT_EQ(hits[i].thread, hits[1].thread) << i;
    }
    EXPECT_NE(hits[1].thread, hits[0].thread);
}

TEST(RuntimeThread, WeakMachineThatIsGoneIsNotDispatched) {
    auto control = ThreadControl::create().value();
    auto machine = TimedMachine::create("weak", &on_tick, nullptr);
    std::weak_ptr<TimedMachine> weak = machine;
    // Given a weak pointer, the runtime does not keep the machine alive between events, so the
    // test's own pointer decides how long it lives.
    ASSERT_TRUE(ostbus::spawn_runtime("weak_step", control, weak, TestEvent(EventKind::Timer), 0));
    control->schedule(0ns);
    ASSERT_TRUE(ost_test::eventually([&] { return machine->context().count() == 1; }));
    // The runtime thread holds the machine until its dispatch has returned.
    machine.reset();
    EXPECT_TRUE(ost_test::eventually([&] { return weak.expired(); }));
    // With the machine gone the deadline is still taken, which shows that the thread goes on
    // running and merely has nothing to dispatch to.
    control->schedule(0ns);
    EXPECT_TRUE(ost_test::eventually([&] { return !control->deadline().has_value(); }));
    control->stop();
}

TEST(ReaderWaitHandle, PairsTheReceiveEventWithAnOwnTimer) {
    auto event = platform::Event::create().value();
    auto pair = ostbus::create_wait_handle(event.handle());
    ASSERT_TRUE(pair.has_value());
    // The pair carries the very handle it was given, not a duplicate.
    EXPECT_EQ(pair->receive_event, event.handle());
    // A due time of 0 fires at once; the 5s below only bound the wait if it does not.
    EXPECT_TRUE(pair->timer.set_relative(0));
    EXPECT_TRUE(platform::wait_one(pair->timer.handle(), 5s).signalled());
}

}  // namespace
