#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <optional>
#include <thread>

#include "platform/named.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Child: opens the mapping, checks the value the parent wrote, writes its own answer.
OST_SCENARIO(mapping_peer) {
    auto mapping = platform::NamedMapping::open_or_create(args.at(0), 4096);
    if (!mapping || mapping->created()) return 2;
    auto* bytes = static_cast<char*>(mapping->data());
    if (std::string(bytes) != "from parent") return 3;
    std::strcpy(bytes + 100, "from child");
    return 0;
}

// Child: takes the mutex and dies holding it.
OST_SCENARIO(die_holding_mutex) {
    auto mutex = platform::NamedMutex::open(args.at(0));
    if (!mutex) return 2;
    if (!mutex->lock()) return 3;
    platform::exit_immediately(0);
}

// Child: takes the shared lock and dies holding it.
OST_SCENARIO(die_holding_shared_lock) {
    auto shared = platform::SharedLock::open(args.at(0));
    if (!shared) return 2;
    if (!shared->lock()) return 3;
    platform::exit_immediately(0);
}

// Child: takes the shared lock, says so by writing 1 into the mapping `args[1]`, and
// holds it until killed.
OST_SCENARIO(hold_shared_lock_until_killed) {
    auto shared = platform::SharedLock::open(args.at(0));
    auto mark = platform::NamedMapping::open_or_create(args.at(1), 64);
    if (!shared || !mark) return 2;
    if (!shared->lock()) return 3;
    static_cast<std::atomic<std::uint32_t>*>(mark->data())->store(1);
    (void)ost_test::eventually([] { return false; }, std::chrono::minutes(2));
    return 4;
}

// Child: waits for the shared lock, which the parent holds until it kills this child.
OST_SCENARIO(wait_for_shared_lock) {
    auto shared = platform::SharedLock::open(args.at(0));
    if (!shared) return 2;
    (void)shared->lock();
    return 3;
}

// Adds `rounds` to the counter at the start of the mapping `counter`, one by one, each
// addition a read, a yield and a write under the lock `lock`: any overlap loses counts.
int count_under_shared_lock(const std::string& lock_name, const std::string& counter_name, int rounds) {
    auto shared = platform::SharedLock::open(lock_name);
    auto mapping = platform::NamedMapping::open_or_create(counter_name, 64);
    if (!shared || !mapping) return 2;
    auto* counter = static_cast<volatile std::uint32_t*>(mapping->data());
    for (int i = 0; i < rounds; ++i) {
        auto held = platform::lock(*shared);
        if (!held) return 3;
        const std::uint32_t seen = *counter;
        std::this_thread::yield();
        *counter = seen + 1;
    }
    return 0;
}

// Child: the same counting as the parent's threads, at the same time.
OST_SCENARIO(count_under_shared_lock) {
    return count_under_shared_lock(args.at(0), args.at(1), std::stoi(args.at(2)));
}

TEST(NamedMapping, IsSharedBetweenProcesses) {
    auto mapping = platform::NamedMapping::open_or_create("platform_test_shared", 4096);
    ASSERT_TRUE(mapping) << mapping.error().message;
    EXPECT_TRUE(mapping->created());
    std::strcpy(static_cast<char*>(mapping->data()), "from parent");
    auto result = ost_test::run_scenario("mapping_peer", {"platform_test_shared"});
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_STREQ(static_cast<char*>(mapping->data()) + 100, "from child");
}

TEST(NamedMapping, OpenersSeeOneBlockAndItVanishesWithTheLastHolder) {
    auto first = platform::NamedMapping::open_or_create("platform_test_life", 64);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created());
    static_cast<unsigned char*>(first->data())[10] = 42;
    {
        auto second = platform::NamedMapping::open_or_create("platform_test_life", 64);
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->created());
        EXPECT_EQ(static_cast<unsigned char*>(second->data())[10], 42);
    }
    first = platform::NamedMapping::open_or_create("platform_test_other", 64);  // drops the last holder
    auto again = platform::NamedMapping::open_or_create("platform_test_life", 64);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->created());
    EXPECT_EQ(static_cast<unsigned char*>(again->data())[10], 0);
}

TEST(NamedMapping, RefusesBadRequests) {
    EXPECT_FALSE(platform::NamedMapping::open_or_create("platform_test_zero", 0));
    EXPECT_FALSE(platform::NamedMapping::open_or_create(std::string("bad\0name", 8), 64));
    EXPECT_FALSE(platform::NamedMutex::open(std::string("bad\0name", 8)));
}

TEST(NamedMutex, ExcludesOtherHoldersAcrossHandles) {
    auto a = platform::NamedMutex::open("platform_test_mutex");
    auto b = platform::NamedMutex::open("platform_test_mutex");
    ASSERT_TRUE(a && b);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto worker = [&](platform::NamedMutex& mutex) {
        for (int i = 0; i < 200; ++i) {
            auto guard = platform::lock(mutex);
            ASSERT_TRUE(guard);
            if (inside.fetch_add(1) != 0) overlap = true;
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    };
    std::thread ta(worker, std::ref(*a));
    std::thread tb(worker, std::ref(*b));
    ta.join();
    tb.join();
    EXPECT_FALSE(overlap);
}

// A NamedMutex or SharedLock named `name` whose holder, the scenario `die_holding`,
// ended without letting go: the next locker takes it over and is told so; released, it
// is free for the locker after that.
template <typename Lockable>
void expect_taken_over_after_owner_died(const std::string& name, const std::string& die_holding) {
    auto lockable = Lockable::open(name);
    ASSERT_TRUE(lockable);
    ASSERT_EQ(ost_test::run_scenario(die_holding, {name}).exit_code, 0);
    {
        auto held = platform::lock(*lockable);
        ASSERT_TRUE(held) << held.error().message;
        EXPECT_EQ(held->how(), platform::NamedMutex::Acquired::FromDeadOwner);
    }
    auto again = platform::lock(*lockable);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->how(), platform::NamedMutex::Acquired::Normally);
}

TEST(NamedMutex, IsTakenOverAfterItsOwnerDied) {
    expect_taken_over_after_owner_died<platform::NamedMutex>("platform_test_abandoned", "die_holding_mutex");
}

TEST(SharedLock, ExcludesThreadsAndProcessesAlike) {
    constexpr int rounds = 2000;
    auto counter = platform::NamedMapping::open_or_create("platform_test_shared_counter", 64);
    ASSERT_TRUE(counter);
    auto child = ost_test::start_scenario(
        "count_under_shared_lock", {"platform_test_shared_lock", "platform_test_shared_counter", std::to_string(rounds)});
    ASSERT_TRUE(child) << child.error().message;
    int results[2] = {-1, -1};
    std::thread a([&] { results[0] = count_under_shared_lock("platform_test_shared_lock", "platform_test_shared_counter", rounds); });
    std::thread b([&] { results[1] = count_under_shared_lock("platform_test_shared_lock", "platform_test_shared_counter", rounds); });
    a.join();
    b.join();
    EXPECT_EQ(child->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    auto shared = platform::SharedLock::open("platform_test_shared_lock");
    ASSERT_TRUE(shared);
    auto held = platform::lock(*shared);
    ASSERT_TRUE(held);
    EXPECT_EQ(*static_cast<volatile std::uint32_t*>(counter->data()), 3u * rounds);
}

TEST(SharedLock, IsTakenOverAfterItsOwnerDied) {
    expect_taken_over_after_owner_died<platform::SharedLock>("platform_test_shared_abandoned",
                                                             "die_holding_shared_lock");
}

// Takes `lockable` on a thread of its own and says how, when that happens within the
// bounded wait; nothing when not. `let_go` then lets a locker still waiting go on, and
// the locker, which releases the lock again, is joined.
std::optional<platform::NamedMutex::Acquired> lock_within_the_wait(platform::SharedLock& lockable,
                                                                   const std::function<void()>& let_go) {
    std::atomic<bool> taken{false};
    std::optional<platform::NamedMutex::Acquired> how;
    std::thread locker([&] {
        auto held = platform::lock(lockable);
        if (held) how = held->how();
        taken = true;
    });
    const bool in_time = ost_test::eventually([&] { return taken.load(); });
    let_go();
    locker.join();
    if (!in_time) return std::nullopt;
    return how;
}

TEST(SharedLock, IsTakenOverFromAKilledOwnerNotYetReaped) {
    const std::string name = "platform_test_shared_zombie";
    auto mark = platform::NamedMapping::open_or_create("platform_test_shared_zombie_mark", 64);
    auto lockable = platform::SharedLock::open(name);
    ASSERT_TRUE(mark && lockable);
    auto child = ost_test::start_scenario("hold_shared_lock_until_killed", {name, "platform_test_shared_zombie_mark"});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(ost_test::eventually([&] { return static_cast<std::atomic<std::uint32_t>*>(mark->data())->load() == 1; }));
    child->kill();  // and left unreaped while the lock is taken

    // Reaping lets a locker that took the zombie for alive go on.
    const auto how = lock_within_the_wait(*lockable, [&] { (void)child->wait(); });
    EXPECT_TRUE(how) << "the lock of a killed, unreaped owner was not taken over";
    EXPECT_EQ(how, platform::NamedMutex::Acquired::FromDeadOwner);
}

TEST(SharedLock, ASleeperKilledWhileWaitingLeavesNoWakeBehind) {
    const std::string name = "platform_test_shared_sleeper";
    auto lockable = platform::SharedLock::open(name);
    ASSERT_TRUE(lockable);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            auto held = platform::lock(*lockable);
            ASSERT_TRUE(held);
            auto child = ost_test::start_scenario("wait_for_shared_lock", {name});
            ASSERT_TRUE(child) << child.error().message;
            ASSERT_TRUE(ost_test::eventually([&] { return lockable->sleepers_waiting(); }));
            child->kill();
            ASSERT_TRUE(child->wait(std::chrono::seconds(10)));
        }
        // The unlock above found nobody to wake; from then on the lock is uncontended.
        auto held = platform::lock(*lockable);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->how(), platform::NamedMutex::Acquired::Normally);
        EXPECT_FALSE(lockable->sleepers_waiting());
    }
}

// A holder recorded with an id that a live process has now (this one or a stranger) but
// with another start stamp is a process that ended holding the lock: taken over. So is a
// holder recorded with this process's own id and stamp while none of its threads holds
// the lock: an ended process that had the same id and stamp (a process-id namespace gives
// a new process the id of one that just ended, within one tick of the clock).
TEST(SharedLock, IsTakenOverFromAHolderWhoseIdIsInUseAgain) {
    const std::string name = "platform_test_shared_reused_id";
    auto lockable = platform::SharedLock::open(name);
    // The lock's own word, at the start of its mapping: the holder's id in the low half,
    // its start stamp in the high half.
    auto word = platform::NamedMapping::open_or_create(name, 64);
    ASSERT_TRUE(lockable && word);
    auto* state = static_cast<std::atomic<std::uint64_t>*>(word->data());
    auto stranger = ost_test::start_scenario("stay_until_killed");
    ASSERT_TRUE(stranger) << stranger.error().message;
    const std::uint32_t self = platform::current_process_id();
    const std::uint32_t own_stamp = platform::process_start_stamp(self);
    const std::uint32_t stranger_stamp = platform::process_start_stamp(stranger->pid());
    ASSERT_NE(own_stamp, 0u);
    ASSERT_NE(stranger_stamp, 0u);
    struct Case {
        const char* name;
        std::uint32_t pid, stamp;
    };
    for (const Case c : {Case{"this process's id, another stamp", self, own_stamp + 1},
                         Case{"a stranger's id, another stamp", stranger->pid(), stranger_stamp + 1},
                         Case{"this process's id and stamp, no thread of it holding", self, own_stamp}}) {
        SCOPED_TRACE(c.name);
        state->store((static_cast<std::uint64_t>(c.stamp) << 32) | c.pid);

        // Freeing the word lets a locker that took the holder for alive go on.
        const auto how = lock_within_the_wait(*lockable, [&] { state->store(0); });
        EXPECT_TRUE(how) << "the lock of an ended holder was not taken over";
        EXPECT_EQ(how, platform::NamedMutex::Acquired::FromDeadOwner);
    }
}

// Held by one thread, the lock keeps the process's other threads waiting, also those that
// use another object of the same name (another mapping of the same word): the word names
// this process, and a thread of it holds it.
TEST(SharedLock, KeepsTheOtherThreadsOfItsHoldersProcessWaiting) {
    const std::string name = "platform_test_shared_own_threads";
    auto first = platform::SharedLock::open(name);
    auto second = platform::SharedLock::open(name);
    ASSERT_TRUE(first && second);
    std::optional<platform::SharedLockGuard> held;
    {
        auto taken = platform::lock(*first);
        ASSERT_TRUE(taken);
        held.emplace(std::move(*taken));
    }
    std::atomic<bool> released{false};
    std::optional<platform::NamedMutex::Acquired> how;
    bool after_release = false;
    std::thread waiter([&] {
        auto taken = platform::lock(*second);
        if (taken) how = taken->how();
        after_release = released.load();
    });
    const bool waiting = ost_test::eventually([&] { return first->sleepers_waiting(); });
    released = true;
    held.reset();
    waiter.join();
    EXPECT_TRUE(waiting) << "the second thread did not wait for the lock";
    EXPECT_TRUE(after_release) << "the second thread took the lock while the first held it";
    EXPECT_EQ(how, platform::NamedMutex::Acquired::Normally);
}

// The entries of shared tables name their owners by id and start stamp.
TEST(RecordedOwner, HasEndedWhenItsIdAndStampNoLongerMeetInOneProcess) {
    auto stranger = ost_test::start_scenario("stay_until_killed");
    ASSERT_TRUE(stranger) << stranger.error().message;
    const std::uint32_t self = platform::current_process_id();
    const std::uint32_t own_stamp = platform::current_process_start_stamp();
    const std::uint32_t stranger_stamp = platform::process_start_stamp(stranger->pid());
    ASSERT_NE(own_stamp, 0u);
    ASSERT_EQ(own_stamp, platform::process_start_stamp(self));
    ASSERT_NE(stranger_stamp, 0u);
    struct Case {
        std::uint32_t pid, stamp;
        bool ended;
    };
    for (const Case c : {Case{0, 0, false}, Case{self, own_stamp, false}, Case{self, own_stamp + 1, true},
                         Case{stranger->pid(), stranger_stamp, false}, Case{stranger->pid(), stranger_stamp + 1, true}}) {
        SCOPED_TRACE(testing::Message() << "pid " << c.pid << ", stamp " << c.stamp);
        EXPECT_EQ(platform::recorded_owner_ended(c.pid, c.stamp), c.ended);
    }
    stranger->kill();
    ASSERT_TRUE(stranger->wait(10s));
    EXPECT_TRUE(platform::recorded_owner_ended(stranger->pid(), stranger_stamp));
}

}  // namespace
