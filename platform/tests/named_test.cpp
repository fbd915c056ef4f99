#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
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

TEST(NamedMutex, IsTakenOverAfterItsOwnerDied) {
    auto mutex = platform::NamedMutex::open("platform_test_abandoned");
    ASSERT_TRUE(mutex);
    ASSERT_EQ(ost_test::run_scenario("die_holding_mutex", {"platform_test_abandoned"}).exit_code, 0);
    auto guard = platform::lock(*mutex);
    ASSERT_TRUE(guard) << guard.error().message;
    EXPECT_EQ(guard->how(), platform::NamedMutex::Acquired::FromDeadOwner);
}

}  // namespace
