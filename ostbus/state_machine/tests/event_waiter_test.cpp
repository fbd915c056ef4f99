/*
 * Checks that a waiter remembers a matching event from its creation on, so the wait itself may
 * come later. The tests make a notifier, subscribe waiters to it through create(), publish events
 * and then ask for the answer. A plain waiter answers true or false for one target, while a
 * capturing one returns whichever of several targets came first. A zero limit reads the present
 * answer without blocking, so checks on one thread need no sleeps. The threaded tests cover waking
 * and running into the time limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ostbus/state_machine/event_waiter.hpp"
#include "ostbus/state_machine/runtime_core.hpp"
#include "test_event.hpp"

namespace {

using namespace std::chrono_literals;
using ostbus::EventKind;
using ostbus::MonotonicClock;
using ostbus_test::TestEvent;
using Notifier = ostbus::Notifier<TestEvent>;
using EventWaiter = ostbus::EventWaiter<TestEvent>;
using CapturingEventWaiter = ostbus::CapturingEventWaiter<TestEvent>;

const TestEvent up(EventKind::Up);
const TestEvent busy(EventKind::Busy);
const TestEvent misconfigured(EventKind::Misconfigured);

TEST(EventWaiter, LatchesTheTargetPublishedBeforeTheWait) {
    auto notifier = Notifier::create();
    auto waiter = EventWaiter::create("rp1210_baud_restore_3", *notifier, up);
    EXPECT_EQ(waiter->name(), "rp1210_baud_restore_3");
    EXPECT_EQ(waiter->state_name(), "armed");
    EXPECT_FALSE(waiter->wait(0ns));  // zero limit: the present answer

    notifier->notify(TestEvent(EventKind::Payload, {1, 2}));  // frames do not trigger it
    notifier->notify(TestEvent(EventKind::Down));
    EXPECT_FALSE(waiter->wait(0ns));
    EXPECT_EQ(waiter->state_name(), "armed");

    notifier->notify(up);
    EXPECT_EQ(waiter->state_name(), "triggered");
    EXPECT_TRUE(waiter->wait(0ns));
    notifier->notify(TestEvent(EventKind::Down));  // later events change nothing
    EXPECT_TRUE(waiter->wait(0ns));
}

TEST(EventWaiter, DataEventsMatchOnlyWithEqualData) {
    auto notifier = Notifier::create();
    auto waiter = EventWaiter::create("frames", *notifier, TestEvent(EventKind::Payload, {1, 2}));
    // Same kind as the target but other data: {1} is too short and {1, 3} differs in its last
    // byte, so neither may trigger.
    notifier->notify(TestEvent(EventKind::Payload, {1}));
    notifier->notify(TestEvent(EventKind::Payload, {1, 3}));
    EXPECT_FALSE(waiter->wait(0ns));
    notifier->notify(TestEvent(EventKind::Payload, {1, 2}));
    EXPECT_TRUE(waiter->wait(0ns));
}

TEST(CapturingEventWaiter, KeepsTheFirstMatchForEveryLaterWait) {
    auto notifier = Notifier::create();
    auto waiter = CapturingEventWaiter::create("rp1210_up_1", *notifier, {up, misconfigured, busy});
    EXPECT_EQ(waiter->wait_event(0ns), std::nullopt);
    notifier->notify(TestEvent(EventKind::Configured));
    // Arrival order decides, not the order of the target list: busy is listed last but published
    // before up, so busy is kept.
    notifier->notify(busy);
    notifier->notify(up);
    EXPECT_EQ(waiter->wait_event(0ns), busy);
    EXPECT_EQ(waiter->wait_event(1s), busy);
    EXPECT_EQ(waiter->state_name(), "triggered");
}

TEST(EventWaiter, WakesEveryWaitingThreadWhenTheTargetArrives) {
    auto notifier = Notifier::create();
    auto waiter = EventWaiter::create("bus_on_up", *notifier, up);
    auto capturing = CapturingEventWaiter::create("j1939_create_channel_configured", *notifier,
                                                  {TestEvent(EventKind::Configured), misconfigured});
    // The 30s limit is longer than the 10s allowed to the futures below, so a missed wake-up shows
    // as a future that is not ready.
    auto first = std::async(std::launch::async, [&] { return waiter->wait(30s); });
    auto second = std::async(std::launch::async, [&] { return waiter->wait(30s); });
    auto third = std::async(std::launch::async, [&] { return capturing->wait_event(30s); });
    std::thread device([&] {
        // Only the capturing waiter has this target; the two plain waits need the up that follows.
        // Both events may come before a task has reached its wait, and the latch makes that order
        // work as well.
        notifier->notify(misconfigured);
        notifier->notify(up);
    });
    device.join();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(third.get(), misconfigured);
}

TEST(EventWaiter, ClosedNotifierRunsTheWaitToItsLimit) {
    auto notifier = Notifier::create();
    auto waiter = EventWaiter::create("rp1210_baud_restore_5", *notifier, up);
    auto capturing = CapturingEventWaiter::create("rp1210_excl_5", *notifier, {up, busy});
    // Taken before the tasks start, so the measured time covers their whole 80ms and cannot come
    // out short.
    const auto start = MonotonicClock::now();
    auto plain_result = std::async(std::launch::async, [&] { return waiter->wait(80ms); });
    auto capture_result = std::async(std::launch::async, [&] { return capturing->wait_event(80ms); });
    notifier->clear();  // the device shuts down: Closed is no target
    // clear() must not wake the waits early: they return false and nullopt only once the limit has
    // passed, as the elapsed time confirms.
    EXPECT_FALSE(plain_result.get());
    EXPECT_EQ(capture_result.get(), std::nullopt);
    EXPECT_GE(MonotonicClock::now() - start, 80ms);
    EXPECT_FALSE(waiter->wait(0ns));
}

TEST(EventWaiter, ReleasingTheWaiterEndsItsSubscription) {
    auto notifier = Notifier::create();
    for (int i = 0; i < 50; ++i) {  // as repeated bit-rate changes and connects do
        auto plain = EventWaiter::create("rp1210_baud_restore_1", *notifier, up);
        auto capturing = CapturingEventWaiter::create("rp1210_baud_1", *notifier, {up, misconfigured});
        // Both waiters die at the end of each round. A subscription left behind would push this
        // count above 2 in the next round.
        EXPECT_EQ(notifier->subscriber_count(), 2u);
        notifier->notify(up);
        EXPECT_TRUE(plain->wait(0ns));
    }
    EXPECT_EQ(notifier->subscriber_count(), 0u);
}

TEST(EventWaiter, OutlivesItsNotifier) {
    auto notifier = Notifier::create();
    auto waiter = EventWaiter::create("bus_off_configured", *notifier, TestEvent(EventKind::Configured));
    // Published while the notifier still exists, so the answer is latched in the waiter and stays
    // readable after the reset.
    notifier->notify(TestEvent(EventKind::Configured));
    notifier.reset();
    EXPECT_TRUE(waiter->wait(0ns));
    waiter.reset();  // unsubscribing from a notifier that is gone does nothing
}

}  // namespace
