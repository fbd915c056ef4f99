#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/j1939_types.hpp"
#include "ostj1939lib/shared_data_manager.hpp"
#include "test_support/scenario.hpp"

namespace {

using namespace ostj1939lib;
using namespace std::chrono_literals;

TEST(CanId, BuildAndSplit) {
    struct Case {
        J1939Header header;
        std::uint32_t id;
    };
    const Case cases[] = {
        {{0xFECA, 6, 0x00, 0x20}, 0x18FECA00},  // PDU2: destination not used
        {{0xEA00, 6, 0xFE, 0x20}, 0x18EA20FE},  // PDU1: destination in bits 8..15
        {{0xEAFF, 6, 0xFE, 0x20}, 0x18EA20FE},  // PDU1: the PGN's low byte is dropped
        {{0xFEF1, 9, 0x01, 0xFF}, 0x04FEF101},  // priority keeps its low 3 bits
        {{0x1FEF1, 3, 0x02, 0xFF}, 0x0DFEF102},  // data page
    };
    for (const auto& c : cases) EXPECT_EQ(build_can_id(c.header), c.id) << std::hex << c.id;

    EXPECT_EQ(split_can_id(0x18FEF100), (J1939Header{0xFEF1, 6, 0x00, 0xFF}));
    EXPECT_EQ(split_can_id(0x18EA2000), (J1939Header{0xEA00, 6, 0x00, 0x20}));
    EXPECT_EQ(split_can_id(0x19FEF1AB), (J1939Header{0x1FEF1, 6, 0xAB, 0xFF}));
}

TEST(BusKey, IsFnv1aOfTheChannelTextAndAnEndByte) {
    EXPECT_EQ(bus_key(""), 0x7A0B824Eu);
    EXPECT_NE(bus_key("CAN 1"), bus_key("CAN 2"));
    EXPECT_EQ(bus_key("CAN 1"), bus_key(std::string("CAN 1")));
}

TEST(EventQueue, EndsOnceEverySenderIsGoneAndDropsSendsToAGoneReceiver) {
    auto [sender, receiver] = make_queue<int>();
    auto copy = sender;
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(copy.send(2));
    { auto drop = std::move(sender); }
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive_until(monotonic_now() + 10ms).status, ReceiveStatus::Item);
    EXPECT_EQ(receiver.receive_until(monotonic_now() + 10ms).status, ReceiveStatus::TimedOut);
    { auto drop = std::move(copy); }
    EXPECT_EQ(receiver.receive(), std::nullopt);
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Ended);

    auto [lonely, gone] = make_queue<int>();
    { auto drop = std::move(gone); }
    EXPECT_FALSE(lonely.send(3));
}

TEST(EventQueue, WakesAWaitingReceiverFromOtherThreadsInOrder) {
    auto [sender, receiver] = make_queue<int>();
    std::thread producer([s = std::move(sender)] {
        for (int i = 0; i < 1000; ++i) s.send(i);
    });
    for (int i = 0; i < 1000; ++i) {
        auto got = receiver.receive_until(monotonic_now() + 5s);
        ASSERT_EQ(got.status, ReceiveStatus::Item);
        ASSERT_EQ(*got.item, i);
    }
    producer.join();
    EXPECT_EQ(receiver.receive_until(monotonic_now() + 5s).status, ReceiveStatus::Ended);
}

// The stopper ends a wait without limit while a sender is still there, and the queue
// stays ended for the receiver, with or without items queued.
TEST(EventQueue, TheStopperEndsAReceiverWaitingWithoutLimit) {
    auto [sender, receiver] = make_queue<int>();
    const QueueStopper stopper = receiver.stopper();
    auto waiting = std::async(std::launch::async, [&r = receiver] { return r.receive(); });
    stopper.stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::nullopt);

    EXPECT_TRUE(sender.send(1));
    EXPECT_EQ(receiver.receive(), std::nullopt);
    EXPECT_EQ(receiver.receive_until(monotonic_now() + 5s).status, ReceiveStatus::Ended);
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Ended);
}

// A bounded queue drops what comes while it is full and puts one item with the number
// lost where the gap is: before the next item queued, or last when none came after it.
TEST(EventQueue, ABoundedQueueReportsWhatItDroppedAtThePlaceOfTheGap) {
    auto [sender, receiver] = make_bounded_queue<int>(2, [](std::uint64_t lost) { return -static_cast<int>(lost); });
    for (int i = 1; i <= 5; ++i) (void)sender.send(i);  // 3, 4 and 5 are dropped
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_TRUE(sender.send(6));
    EXPECT_FALSE(sender.send(7));
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), -3);
    EXPECT_EQ(receiver.receive(), 6);
    EXPECT_EQ(receiver.try_receive().item, std::optional<int>(-1));  // 7, with nothing after it
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::TimedOut);

    // An item refused by the receiver stays at the head.
    EXPECT_TRUE(sender.send(8));
    const auto odd = [](int item) { return item % 2 == 1; };
    EXPECT_EQ(receiver.receive_if(std::nullopt, odd).status, ReceiveStatus::Refused);
    EXPECT_EQ(receiver.receive_if(monotonic_now() + 5s, [](int) { return true; }).item, std::optional<int>(8));
    EXPECT_EQ(receiver.receive_if(monotonic_now(), odd).status, ReceiveStatus::TimedOut);
}

// Child: configures the table and draws one channel handle, which it returns.
OST_SCENARIO(draw_channel_handle) {
    auto manager = SharedDataManager::create();
    if (!manager) return 200;
    return static_cast<int>((*manager)->next_channel_handle());
}

TEST(SharedDataManager, FreshTableAndHandlesInCreationOrderAcrossProcesses) {
    auto manager = SharedDataManager::create();
    ASSERT_TRUE(manager) << manager.error().message;
    (*manager)->with_table([](SharedAddressTable& table) {
        EXPECT_EQ(table.next_channel_handle, 1u);
        for (const auto& entry : table.claims) {
            EXPECT_EQ(entry.state, AddressClaimState::Unclaimed);
            EXPECT_EQ(entry.address, 254);
            EXPECT_FALSE(entry.deadline());
        }
        for (const auto& owner : table.tp_owners) {
            EXPECT_EQ(owner.source_address, 254);
            EXPECT_EQ(owner.destination_address, 254);
        }
    });
    EXPECT_EQ((*manager)->next_channel_handle(), 1u);
    EXPECT_EQ(ost_test::run_scenario("draw_channel_handle").exit_code, 2);
    EXPECT_EQ((*manager)->next_channel_handle(), 3u);
}

TEST(AddressClaimEntry, DeadlineKeepsSecondsAndNanoseconds) {
    AddressClaimEntry entry;
    EXPECT_FALSE(entry.deadline());
    entry.set_deadline(Instant(12'345'678'901));
    EXPECT_EQ(entry.deadline_seconds, 12u);
    EXPECT_EQ(entry.deadline_nanoseconds, 345'678'901u);
    EXPECT_EQ(entry.deadline(), Instant(12'345'678'901));
    entry.set_deadline(std::nullopt);
    EXPECT_FALSE(entry.deadline());
}

}  // namespace
