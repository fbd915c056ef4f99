// The bus registry and BusDevice: one bus per identity, timing matching, and settings
// changes turned into Reconfigure for the bus's devices.

#include <gtest/gtest.h>

#include <condition_variable>

#include "ostbus/network_system/bus_device.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "test_support/capture_log.hpp"
#include "test_support/wait.hpp"

namespace ostbus {
namespace {

using ost_test::CaptureLog;
using testing::SimTest;

// Checks the bus registry inside NetworkSystem and the BusDevice events that tell devices to
// reconfigure. The registry cases look a bus up by channel identity and compare pointers, errors
// and log text; the BusDevice cases create a bus directly and watch its notifier. Events arrive on
// the bus's own thread, so ReconfigureCounter collects them under a mutex while the test polls
// value(). Changes made while a delivery is still running collapse into one event, so a case that
// wants separate events waits for each count before it makes the next change.
class BusRegistryTest : public SimTest {};

TEST_F(BusRegistryTest, OneBusPerIdentityWhileTimingsMatch) {
    CaptureLog log;
    auto& system = NetworkSystem::instance();
    const ChannelIdentity id = channel(0);
    auto first = system.get_or_create_bus(classic(250000), id);
    ASSERT_TRUE(first.has_value());
    // The name comes from the identity, here 01234-5, serial 12345 and channel 0, and the settings
    // carry the same text.
    EXPECT_EQ((*first)->name(), "bus-01234-5/12345/0");
    EXPECT_EQ((*first)->settings().name, std::optional<std::string>("bus-01234-5/12345/0"));

    BusSettings same = classic(250000);
    same.name = "other";
    same.exclusive = true;  // name and exclusive are not compared
    auto second = system.get_or_create_bus(same, id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(system.find_bus(id), *first);

    // A different rate is refused with a parameter error instead of retuning the bus, so whoever
    // holds the first one keeps running at 250k.
    auto faster = system.get_or_create_bus(classic(500000), id);
    ASSERT_FALSE(faster.has_value());
    EXPECT_EQ(faster.error(), DriverStatus(obERR_PARAM));
    EXPECT_TRUE(log.contains(logging::Level::Info, "ostbus",
                             "Existing BusDevice timing does not match requested bus config: \n"
                             "\texisting=bus-01234-5/12345/0: CC 88% @ 250k, \n\trequested=CC 88% @ 500k"));

    // The nominal timing equals that of the existing bus; being FD instead of classic is enough
    // for a mismatch.
    BusSettings fd = classic(250000);
    fd.config = BusConfig::fd(timing(250000), timing(2000000));
    EXPECT_FALSE(system.get_or_create_bus(fd, id).has_value());

    // Another channel has a bus of its own.
    auto other = system.get_or_create_bus(classic(500000), channel(1));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *first);
}

TEST_F(BusRegistryTest, NewBusOnceEveryHolderLetGo) {
    auto& system = NetworkSystem::instance();
    const ChannelIdentity id = channel(0);
    // Only a weak_ptr may leave the block below: a shared_ptr kept here would hold the bus alive
    // and the registry would keep finding it.
    std::weak_ptr<BusDevice> old;
    {
        auto bus = system.get_or_create_bus(classic(250000), id);
        ASSERT_TRUE(bus.has_value());
        old = *bus;
    }
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(system.find_bus(id), nullptr);
    // The same request is refused in the previous case while a 250k bus lives; here it succeeds
    // because the old entry no longer counts.
    auto fresh = system.get_or_create_bus(classic(500000), id);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ((*fresh)->settings().config.nominal.bit_rate, 500000);
}

TEST_F(BusRegistryTest, RegisterBusKeepsAnExistingEntry) {
    auto& system = NetworkSystem::instance();
    const ChannelIdentity id = channel(1);
    ASSERT_EQ(system.find_bus(id), nullptr);  // also drops an entry whose bus is gone
    // Built outside the registry, so find_bus knows nothing of it until register_bus is called.
    auto mine = BusDevice::create(classic(250000));
    ASSERT_TRUE(mine.has_value());
    system.register_bus(id, *mine);
    EXPECT_EQ(system.find_bus(id), *mine);
    auto other = BusDevice::create(classic(250000));
    ASSERT_TRUE(other.has_value());
    // The second registration is dropped without an error. It depends on the first bus still being
    // held by `mine`.
    system.register_bus(id, *other);
    EXPECT_EQ(system.find_bus(id), *mine);
}

// Counts the Reconfigure events a bus publishes; the first one can be held up.
struct ReconfigureCounter {
    // Guards count and released, and is the mutex that the wait in on_event lets go of.
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // Set before subscribing, as the bus thread reads it with the first event.
    bool hold_first = false;
    bool released = false;

    int value() {
        std::lock_guard lock(mutex);
        return count;
    }
    void on_event(const DeviceEvent& event) {
        if (event.kind() != EventKind::Reconfigure) return;
        std::unique_lock lock(mutex);
        // Raised before the hold, so the test can see a count of 1 while that delivery is still in
        // progress.
        ++count;
        changed.notify_all();
        // The wait gives up the mutex, so value() keeps working meanwhile; after 10 seconds the
        // bus thread goes on even if nobody released it.
        if (hold_first && count == 1) changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
    }
};

TEST(BusDeviceTest, StartsUpAndNamesItsMachine) {
    auto named = BusDevice::create(BusSettings{BusConfig::classic({250000, 0.875, 0.001, 0.001}), "can0", false});
    auto unnamed = BusDevice::create(BusSettings{BusConfig::classic({250000, 0.875, 0.001, 0.001}), std::nullopt, false});
    ASSERT_TRUE(named && unnamed);
    EXPECT_TRUE((*named)->is_up());
    EXPECT_EQ((*named)->state_name(), "up");
    EXPECT_EQ((*named)->name(), "can0");
    EXPECT_EQ((*unnamed)->name(), "BUS");
}

TEST(BusDeviceTest, EachChangeOfSettingsReconfiguresTheDevices) {
    auto created = BusDevice::create(BusSettings{BusConfig::classic({250000, 0.875, 0.001, 0.001}), std::nullopt, false});
    ASSERT_TRUE(created.has_value());
    auto bus = *created;
    auto counter = std::make_shared<ReconfigureCounter>();
    // The callback owns a share of the counter, so the counter outlives any delivery that uses it.
    Subscription sub = subscribe_fn(bus->notifier(), [counter](const DeviceEvent& e, std::uint32_t) { counter->on_event(e); });

    EXPECT_TRUE(bus->set_exclusive(true));
    // Setting the value it already has returns false and publishes nothing.
    EXPECT_FALSE(bus->set_exclusive(true));
    // Waiting here keeps this event apart from the next change; otherwise the two could collapse
    // and the count would stop short of 2.
    EXPECT_TRUE(ost_test::eventually([&] { return counter->value() == 1; }));

    // A timing within the stored tolerances is no change; 500k is, and its tolerances
    // replace the stored ones.
    bus->set_bus_config(BusConfig::classic({250000.0005, 0.8755, 0.5, 0.5}));
    // The call before this one is off by 0.0005 in rate and in sample point, both below the stored
    // 0.001, so this is the second change that counts.
    bus->set_bus_config(BusConfig::classic({500000, 0.875, 0.25, 0.01}));
    EXPECT_TRUE(ost_test::eventually([&] { return counter->value() == 2; }));
    EXPECT_EQ(bus->settings().config, BusConfig::classic({500000, 0.875, 0.25, 0.01}));
    EXPECT_TRUE(bus->settings().exclusive);

    // FD replacing classic always counts, even with the same nominal timing.
    bus->set_bus_config(BusConfig::fd({500000, 0.875, 0.25, 0.01}, {2000000, 0.75, 0.001, 0.001}));
    EXPECT_TRUE(ost_test::eventually([&] { return counter->value() == 3; }));
    EXPECT_TRUE(bus->settings().config.is_fd());
    // Five calls were made, two of them without effect, which leaves three events.
    EXPECT_EQ(counter->value(), 3);
}

TEST(BusDeviceTest, ChangesWhileTheBusThreadIsBusyGiveOneReconfigure) {
    auto created = BusDevice::create(BusSettings{BusConfig::classic({250000, 0.875, 0.001, 0.001}), std::nullopt, false});
    ASSERT_TRUE(created.has_value());
    auto bus = *created;
    auto counter = std::make_shared<ReconfigureCounter>();
    counter->hold_first = true;
    Subscription sub = subscribe_fn(bus->notifier(), [counter](const DeviceEvent& e, std::uint32_t) { counter->on_event(e); });

    ASSERT_TRUE(bus->set_exclusive(true));
    // The bus thread must be inside the first delivery before anything else changes, or the first
    // event could absorb the later changes.
    ASSERT_TRUE(ost_test::eventually([&] { return counter->value() == 1; }));
    // The bus thread is inside the first delivery: these three changes collapse.
    EXPECT_TRUE(bus->set_exclusive(false));
    bus->set_bus_config(BusConfig::classic({500000, 0.875, 0.001, 0.001}));
    EXPECT_TRUE(bus->set_exclusive(true));
    {
        // Set under the mutex, so the change cannot slip in between the waiter's test of
        // `released` and its going to sleep.
        std::lock_guard lock(counter->mutex);
        counter->released = true;
    }
    counter->changed.notify_all();
    // One event for the hold plus one for the three changes gives 2; one event per change would
    // have given 4.
    EXPECT_TRUE(ost_test::eventually([&] { return counter->value() == 2; }));
    // A later change still gets its own.
    EXPECT_TRUE(bus->set_exclusive(false));
    EXPECT_TRUE(ost_test::eventually([&] { return counter->value() == 3; }));
}

TEST(BusDeviceTest, ReleaseTellsRemainingSubscribersClosed) {
    auto created = BusDevice::create(BusSettings{BusConfig::classic({250000, 0.875, 0.001, 0.001}), std::nullopt, false});
    ASSERT_TRUE(created.has_value());
    // Moved out of `created`, so that `bus` is the only owner and the reset below really destroys
    // the device.
    std::shared_ptr<BusDevice> bus = std::move(*created);
    auto closed = std::make_shared<std::atomic<int>>(0);
    Subscription sub = subscribe_fn(bus->notifier(), [closed](const DeviceEvent& e, std::uint32_t) {
        if (e.kind() == EventKind::Closed) ++*closed;
    });
    bus.reset();
    // Read without waiting: Closed has been delivered by the time reset() returns.
    EXPECT_EQ(closed->load(), 1);
}

}  // namespace
}  // namespace ostbus
