#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "process/hw_status.hpp"
#include "test_support/scenario.hpp"
#include "test_support/wait.hpp"

namespace {

using ostrel32::HwStatusTable;
using namespace std::chrono_literals;

// Child: registers one client of `protocol` on `key`, answers the counts it sees through
// its exit code (total * 10 + protocol count), and unregisters unless told to stay.
OST_SCENARIO(hw_status_peer) {
    auto table = HwStatusTable::open();
    if (!table) return 99;
    const auto key = static_cast<std::uint32_t>(std::stoul(args.at(0)));
    const auto protocol = static_cast<std::uint32_t>(std::stoul(args.at(1)));
    table->register_client(key, protocol);
    const auto [total, of_protocol] = table->client_counts(key, protocol);
    table->unregister_client(key, protocol);
    return static_cast<int>(total * 10 + of_protocol);
}

// Child: opens the table's block with another payload size.
OST_SCENARIO(hw_status_wrong_size) {
    auto block = ostj1939lib::SharedMemory::open_or_create(ostrel32::hw_status_name, 640);
    return block ? 1 : 0;
}

TEST(HwStatusTable, ProcessesShareCountsAndSlots) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    table->register_client(0x1234, 0);
    // The child sees this process's CAN client next to its own: total 2, CAN 2.
    EXPECT_EQ(ost_test::run_scenario("hw_status_peer", {std::to_string(0x1234), "0"}).exit_code, 22);
    // Its J1939 client shares the slot: total 2, J1939 1.
    EXPECT_EQ(ost_test::run_scenario("hw_status_peer", {std::to_string(0x1234), "1"}).exit_code, 21);
    EXPECT_EQ(table->client_counts(0x1234, 0), std::make_pair(1u, 1u));
    EXPECT_EQ(ost_test::run_scenario("hw_status_wrong_size").exit_code, 0);

    table->unregister_client(0x1234, 0);
    EXPECT_EQ(table->client_counts(0x1234, 0), std::make_pair(0u, 0u));
    EXPECT_EQ(table->client_counts(0x1234, 7), std::make_pair(0u, 0u));
}

TEST(HwStatusTable, ThirtyThirdDeviceIsNotRecordedAndFreedSlotsAreReused) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    for (std::uint32_t key = 1; key <= 32; ++key) table->register_client(key, 0);
    table->register_client(33, 0);
    EXPECT_EQ(table->client_counts(33, 0), std::make_pair(0u, 0u));
    table->unregister_client(33, 0);
    table->unregister_client(5, 0);
    table->register_client(33, 1);
    EXPECT_EQ(table->client_counts(33, 1), std::make_pair(1u, 1u));
    for (std::uint32_t key = 1; key <= 33; ++key) {
        if (key != 5) table->unregister_client(key, key == 33 ? 1 : 0);
    }
    EXPECT_FALSE(table->poll_thread_running());
}

TEST(HwStatusTable, PollThreadRunsExactlyWhileTheProcessHasClients) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->poll_thread_running());
    table->register_client(77, 0);
    table->register_client(78, 1);
    EXPECT_TRUE(table->poll_thread_running());
    table->unregister_client(77, 0);
    EXPECT_TRUE(table->poll_thread_running());
    table->unregister_client(78, 1);
    EXPECT_FALSE(table->poll_thread_running());
    table->register_client(77, 0);
    EXPECT_TRUE(table->poll_thread_running());
    table->unregister_client(77, 0);
}

TEST(HwStatusTable, TrafficIsReportedAtOnceAndFadesAfterTwoRenewals) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    table->register_client(42, 0);
    table->stop_poll_thread();  // renewals are driven by hand below
    auto traffic_byte = [&] {
        std::array<std::uint8_t, 8> bytes{};
        table->status_bytes({}, 42, bytes.data());
        return bytes[6];
    };
    EXPECT_EQ(traffic_byte(), 0x01);
    table->mark_traffic(42);
    EXPECT_EQ(traffic_byte(), 0x03);           // pending
    table->renew(10'000);
    EXPECT_EQ(traffic_byte(), 0x03);           // kept by the renewal
    table->renew(10'500);                      // too early: nothing changes
    EXPECT_EQ(traffic_byte(), 0x03);
    table->renew(11'000);
    EXPECT_EQ(traffic_byte(), 0x01);           // no frames since: gone
    table->mark_traffic(42);
    table->renew(5'000);                       // the clock was set back: renewed anyway
    EXPECT_EQ(traffic_byte(), 0x03);
    table->renew(6'000);
    EXPECT_EQ(traffic_byte(), 0x01);
    table->unregister_client(42, 0);
}

TEST(HwStatusTable, PollThreadRenewsTraffic) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    table->register_client(43, 0);
    table->mark_traffic(43);
    auto traffic = [&] {
        std::array<std::uint8_t, 8> bytes{};
        table->status_bytes({}, 43, bytes.data());
        return (bytes[6] & 0x02) != 0;
    };
    EXPECT_TRUE(traffic());
    // With no further frames, two renewals (one to two seconds) clear the flag.
    EXPECT_TRUE(ost_test::eventually([&] { return !traffic(); }, 10s));
    table->unregister_client(43, 0);
}

TEST(HwStatusTable, StatusBytes) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    table->register_client(90, 0);
    table->register_client(90, 1);
    table->stop_poll_thread();
    struct Case {
        ostrel32::DeviceBusState device;
        bool traffic;
        std::array<std::uint8_t, 8> expected;
    };
    const Case cases[] = {
        {{1, 0}, false, {0x03, 2, 0x01, 1, 0, 0, 0x01, 1}},
        {{4, 0}, true, {0x03, 2, 0x03, 1, 0, 0, 0x03, 1}},
        {{2, 0x2}, false, {0x05, 2, 0x05, 1, 0, 0, 0x05, 1}},  // bus off
        {{3, std::nullopt}, false, {0x05, 2, 0x01, 1, 0, 0, 0x01, 1}},
        {{7, 0}, false, {0x01, 2, 0x01, 1, 0, 0, 0x01, 1}},
        {{std::nullopt, 0x2}, true, {0x01, 2, 0x07, 1, 0, 0, 0x07, 1}},
    };
    std::uint64_t now_ms = 100'000;
    for (const auto& c : cases) {
        // Two renewals without frames clear whatever the case before left.
        table->renew(now_ms += 1000);
        table->renew(now_ms += 1000);
        if (c.traffic) table->mark_traffic(90);
        std::array<std::uint8_t, 8> bytes{};
        table->status_bytes(c.device, 90, bytes.data());
        EXPECT_EQ(bytes, c.expected);
    }
    table->unregister_client(90, 0);
    table->renew(now_ms += 1000);
    table->renew(now_ms += 1000);
    // CAN bytes stay untouched without CAN clients.
    std::array<std::uint8_t, 8> bytes{};
    table->status_bytes({1, 0}, 90, bytes.data());
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x03, 1, 0x01, 1, 0, 0, 0, 0}));
    table->unregister_client(90, 1);
}

}  // namespace
