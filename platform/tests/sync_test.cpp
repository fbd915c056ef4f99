/*
 * Tests the waitable events and timers, the condition variable and the clocks. Events and timers
 * are waited on through their handles, singly with wait_one or several at a time with wait_any,
 * and the result tells a signal from a timeout. The timing tests mostly check lower bounds,
 * because a loaded machine may wake a thread late.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "platform/clock.hpp"
#include "platform/mutex.hpp"
#include "platform/sync.hpp"

namespace {

using namespace std::chrono_literals;
using platform::WaitResult;

platform::Event make_event() { return std::move(platform::Event::create().value()); }
platform::WaitableTimer make_timer() { return std::move(platform::WaitableTimer::create().value()); }

TEST(Event, IsAutoResetAndWakesOneWait) {
    auto event = make_event();
    EXPECT_EQ(platform::wait_one(event.handle(), 0ms).kind, WaitResult::Kind::Timeout);
    ASSERT_TRUE(event.set());
    ASSERT_TRUE(event.set());  // two signals before a wait count as one
    EXPECT_TRUE(platform::wait_one(event.handle(), 0ms).signalled());
    // The wait above used up the signal, although set was called twice.
    EXPECT_EQ(platform::wait_one(event.handle(), 0ms).kind, WaitResult::Kind::Timeout);
}

TEST(Event, WakesAWaiterOnAnotherThread) {
    auto event = make_event();
    // Starts as Failed so that the test cannot pass unless the thread stored a result. It is read
    // only after join, which makes the access free of a race.
    WaitResult result{WaitResult::Kind::Failed};
    std::thread waiter([&] { result = platform::wait_one(event.handle(), 10s); });
    // May run before the waiter has begun to wait; the event stays signalled until a wait takes
    // it, so either order works.
    event.set();
    waiter.join();
    EXPECT_TRUE(result.signalled());
}

TEST(WaitAny, ReportsWhichObjectAndHonoursTheLimit) {
    auto first = make_event();
    auto second = make_event();
    const std::array handles{first.handle(), second.handle()};
    second.set();
    auto result = platform::wait_any(handles, 1s);
    ASSERT_TRUE(result.signalled());
    EXPECT_EQ(result.index, 1u);

    const auto start = platform::monotonic_now();
    // The first wait_any reset the second event, so nothing is signalled now and the full 30 ms
    // must pass.
    result = platform::wait_any(handles, 30ms);
    EXPECT_EQ(result.kind, WaitResult::Kind::Timeout);
    EXPECT_GE(platform::monotonic_now() - start, 30ms);  // a limited wait never ends early
}

TEST(WaitableTimer, DueTimeZeroFiresAtOnce) {
    auto timer = make_timer();
    ASSERT_TRUE(timer.set_relative(0));
    EXPECT_TRUE(platform::wait_one(timer.handle(), 5s).signalled());
}

TEST(WaitableTimer, NeverFiresBeforeItsDueTime) {
    auto timer = make_timer();
    const auto start = platform::monotonic_now();
    // The due time counts units of 100 ns: 200'000 * 100 ns = 20 ms.
    ASSERT_TRUE(timer.set_relative(200'000));  // 20 ms
    ASSERT_TRUE(platform::wait_one(timer.handle(), 5s).signalled());
    EXPECT_GE(platform::monotonic_now() - start, 20ms);
}

TEST(WaitableTimer, PostponedTimerKeepsTheNewDueTime) {
    auto timer = make_timer();
    auto wake = make_event();
    // The wake event is never set, so index 1 below can only mean the timer.
    const std::array handles{wake.handle(), timer.handle()};
    timer.set_relative(10'000);  // 1 ms
    const auto start = platform::monotonic_now();
    timer.set_relative(2'000'000);  // postponed to 200 ms before it could be consumed
    // Had the first setting survived, the timer would be signalled by now and the wait would end
    // after about 5 ms, well below the 100 ms checked.
    std::this_thread::sleep_for(5ms);  // let the first due time pass
    auto result = platform::wait_any(handles, 5s);
    ASSERT_TRUE(result.signalled());
    EXPECT_EQ(result.index, 1u);
    // Under wine on a loaded machine a relative due time can end some tens of
    // milliseconds early: the margin only tells the new due time from the old one.
    EXPECT_GE(platform::monotonic_now() - start, 100ms);
}

TEST(WaitableTimer, CancelledTimerNeverFires) {
    auto timer = make_timer();
    timer.set_relative(10'000);  // 1 ms
    ASSERT_TRUE(timer.cancel());
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(platform::wait_one(timer.handle(), 50ms).kind, WaitResult::Kind::Timeout);
}

TEST(ConditionVariable, TimedWaitsNeverEndBeforeTheirDeadline) {
    platform::Mutex mutex;
    platform::ConditionVariable changed;
    std::unique_lock lock(mutex);
    // Covers no wait at all, waits below a millisecond and one that is no whole number of them:
    // 1500000 ns cut down to 1 ms would end half a millisecond early.
    for (const std::chrono::nanoseconds wait : {0ns, 1000ns, 300000ns, 1500000ns}) {
        const auto start = std::chrono::steady_clock::now();
        // The predicate never holds, so false is returned only once the deadline has passed.
        EXPECT_FALSE(changed.wait_until(lock, start + wait, [] { return false; })) << wait.count();
        EXPECT_GE(std::chrono::steady_clock::now() - start, wait) << wait.count();
        const auto again = std::chrono::steady_clock::now();
        EXPECT_EQ(changed.wait_for(lock, wait), std::cv_status::timeout) << wait.count();
        EXPECT_GE(std::chrono::steady_clock::now() - again, wait) << wait.count();
    }
#ifdef _WIN32
    // A limit too far for the clock is no overflow (the standard one on Linux overflows).
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::nanoseconds::max(), [] { return true; }));
#endif
}

TEST(ConditionVariable, NotifyWakesWaitersWithAndWithoutLimit) {
    platform::Mutex mutex;
    platform::ConditionVariable changed;
    bool go = false;
    bool timed_result = false;
    std::thread untimed([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go; });
    });
    std::thread timed([&] {
        std::unique_lock lock(mutex);
        timed_result = changed.wait_for(lock, 60s, [&] { return go; });
    });
    {
        // Setting the flag under the mutex keeps a waiter from testing it, finding false and then
        // missing the notification before it sleeps. A thread that locks later sees true and does
        // not wait.
        std::lock_guard lock(mutex);
        go = true;
    }
    // Two threads may be waiting, so waking just one could leave the other asleep.
    changed.notify_all();
    untimed.join();
    timed.join();
    // True means the flag ended the wait, not the 60 s limit.
    EXPECT_TRUE(timed_result);
}

TEST(Clock, MonotonicAndWallClockMove) {
    const auto a = platform::monotonic_now();
    const auto b = platform::monotonic_now();
    // Two readings in a row may be equal, so only going backwards fails.
    EXPECT_LE(a, b);
    EXPECT_GT(platform::wall_clock_ms(), 1'600'000'000'000);  // after September 2020
}

}  // namespace
