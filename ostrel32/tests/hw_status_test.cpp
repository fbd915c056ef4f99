#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "process/hw_status.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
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
    if (!table->register_client(key, protocol)) return 97;
    const auto [total, of_protocol] = table->client_counts(key, protocol);
    table->unregister_client(key, protocol);
    return static_cast<int>(total * 10 + of_protocol);
}

// Child: registers one client of `protocol` on `key` and one J1939 client on `own_key`,
// then stays until killed.
OST_SCENARIO(hw_status_hold_until_killed) {
    auto table = HwStatusTable::open();
    if (!table) return 99;
    const auto key = static_cast<std::uint32_t>(std::stoul(args.at(0)));
    const auto protocol = static_cast<std::uint32_t>(std::stoul(args.at(1)));
    if (!table->register_client(static_cast<std::uint32_t>(std::stoul(args.at(2))), 1)) return 97;
    if (!table->register_client(key, protocol)) return 97;
    (void)ost_test::eventually([] { return false; }, std::chrono::minutes(2));
    return 98;
}

// Child: stops between two stores of the table, at the store point `args[0]`, creating
// the file `args[1]` there, to be killed. With "register" it stops while registering a
// CAN client on `args[2]`; with "unregister" while unregistering one of two.
OST_SCENARIO(hw_status_stopped_between_stores) {
    auto table = HwStatusTable::open();
    if (!table) return 99;
    const auto key = static_cast<std::uint32_t>(std::stoul(args.at(2)));
    const bool unregister = args.at(3) == "unregister";
    if (unregister && !(table->register_client(key, 0) && table->register_client(key, 0))) return 97;
    ost_test::stop_at_store_point(args.at(0), args.at(1));
    if (unregister) {
        table->unregister_client(key, 0);
    } else {
        (void)table->register_client(key, 0);
    }
    return 11;
}

constexpr std::uint32_t many_protocols = 5;
constexpr std::uint32_t first_of_many_keys = 0x6000;

// Child: registers a client of each of 5 protocols on each of 32 devices, says so with
// the file `args[0]`, and stays until killed.
OST_SCENARIO(hw_status_many_clients_until_killed) {
    auto table = HwStatusTable::open();
    if (!table) return 99;
    for (std::uint32_t key = first_of_many_keys; key < first_of_many_keys + 32; ++key) {
        for (std::uint32_t protocol = 0; protocol < many_protocols; ++protocol) {
            if (!table->register_client(key, protocol)) return 97;
        }
    }
    if (!std::ofstream(args.at(0))) return 96;
    (void)ost_test::eventually([] { return false; }, std::chrono::minutes(2));
    return 98;
}

// Child: opens the table's block with another payload size.
OST_SCENARIO(hw_status_wrong_size) {
    auto block = ostj1939lib::SharedMemory::open_or_create(ostrel32::hw_status_names().block, 640);
    return block ? 1 : 0;
}

// Child, with the named objects of the prefix `args[0]`: the last holder of the table, in
// use (a CAN client on `args[2]`), ends: it stops between letting go of the table's two
// names, creating the file `args[1]` there, to be killed.
OST_SCENARIO(hw_status_ending_in_use) {
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    auto table = HwStatusTable::open();
    if (!table || !table->register_client(static_cast<std::uint32_t>(std::stoul(args.at(2))), 0)) return 99;
    ost_test::stop_at_store_point(ostj1939lib::table_names_pause_point, args.at(1));
    table->release_names_at_process_end();
    return 98;
}

// Child, with the named objects of the prefix `args[0]`: opens the table and answers the
// counts of `args[1]` (total * 10 + CAN clients).
OST_SCENARIO(hw_status_opener) {
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    auto table = HwStatusTable::open();
    if (!table) return 99;
    const auto [total, can] = table->client_counts(static_cast<std::uint32_t>(std::stoul(args.at(1))), 0);
    return static_cast<int>(total * 10 + can);
}

// A process that opens the table while its last holder lets go of its names at the end
// never uses the table still in use there under a mutex of its own: on POSIX it gets a
// table of its own (no clients); on Windows the names go only with the ending process, so
// it shares table and mutex with it (its client).
TEST(HwStatusTable, AnOpenerWhileTheLastHolderEndsNeverSharesTheTableUnderAnotherMutex) {
    const std::string prefix = platform::environment("OSTREL_OBJECT_PREFIX").value_or("") + "ending-";
    const std::string key = std::to_string(0x5678);
    ost_test::TempDir dir;
    const std::filesystem::path marker = dir.path() / "stopped";
    auto ending = ost_test::start_scenario("hw_status_ending_in_use", {prefix, marker.string(), key});
    ASSERT_TRUE(ending) << ending.error().message;
    ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(marker); }));
#ifdef _WIN32
    EXPECT_EQ(ost_test::run_scenario("hw_status_opener", {prefix, key}).exit_code, 11);
#else
    EXPECT_EQ(ost_test::run_scenario("hw_status_opener", {prefix, key}).exit_code, 0);
#endif
    ending->kill();
    ASSERT_TRUE(ending->wait(10s));
    // With the ending process gone its client is gone too (and the last holder removes the table).
    EXPECT_EQ(ost_test::run_scenario("hw_status_opener", {prefix, key}).exit_code, 0);
}

TEST(HwStatusTable, ProcessesShareCountsAndSlots) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->register_client(0x1234, 0));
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

TEST(HwStatusTable, ClientsOfKilledProcessesLeaveTheCounts) {
    constexpr std::uint32_t key = 0x2345, own_key = 0x2346;
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->register_client(key, 0));
    struct Case {
        std::uint32_t protocol;
        bool reaped;
    };
    for (const Case c : {Case{1, false}, Case{0, true}, Case{0, false}}) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << (c.reaped ? ", reaped" : ", not reaped"));
        auto child = ost_test::start_scenario("hw_status_hold_until_killed",
                                              {std::to_string(key), std::to_string(c.protocol), std::to_string(own_key)});
        ASSERT_TRUE(child) << child.error().message;
        ASSERT_TRUE(ost_test::eventually([&] { return table->client_counts(key, c.protocol).first == 2; }));
        ASSERT_EQ(table->client_counts(own_key, 1), std::make_pair(1u, 1u));
        child->kill();
        if (c.reaped) {
            ASSERT_TRUE(child->wait(10s));
        }

        // The child's end takes a moment after the signal.
        const auto left = std::make_pair(1u, c.protocol == 0 ? 1u : 0u);
        EXPECT_TRUE(ost_test::eventually([&] { return table->client_counts(key, c.protocol) == left; }));
        EXPECT_EQ(table->client_counts(own_key, 1), std::make_pair(0u, 0u));
        std::array<std::uint8_t, 8> bytes{};
        table->status_bytes({}, key, bytes.data());
        EXPECT_EQ(bytes[1], 1);  // total
        EXPECT_EQ(bytes[3], 0);  // J1939 clients
        EXPECT_EQ(bytes[7], 1);  // CAN clients
    }
    table->unregister_client(key, 0);
    EXPECT_EQ(table->client_counts(key, 0), std::make_pair(0u, 0u));
}

TEST(HwStatusTable, ThirtyThirdDeviceIsNotRecordedAndFreedSlotsAreReused) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    for (std::uint32_t key = 1; key <= 32; ++key) EXPECT_TRUE(table->register_client(key, 0));
    EXPECT_TRUE(table->register_client(33, 0));
    EXPECT_EQ(table->client_counts(33, 0), std::make_pair(0u, 0u));
    table->unregister_client(33, 0);
    table->unregister_client(5, 0);
    EXPECT_TRUE(table->register_client(33, 1));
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
    EXPECT_TRUE(table->register_client(77, 0));
    EXPECT_TRUE(table->register_client(78, 1));
    EXPECT_TRUE(table->poll_thread_running());
    table->unregister_client(77, 0);
    EXPECT_TRUE(table->poll_thread_running());
    table->unregister_client(78, 1);
    EXPECT_FALSE(table->poll_thread_running());
    EXPECT_TRUE(table->register_client(77, 0));
    EXPECT_TRUE(table->poll_thread_running());
    table->unregister_client(77, 0);
}

TEST(HwStatusTable, TrafficIsReportedAtOnceAndFadesAfterTwoRenewals) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->register_client(42, 0));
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
    EXPECT_TRUE(table->register_client(43, 0));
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
    EXPECT_TRUE(table->register_client(90, 0));
    EXPECT_TRUE(table->register_client(90, 1));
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

// A process killed between any two stores of a registration or unregistration leaves the
// counts as its registrations say: its clients go, a survivor's stay.
TEST(HwStatusTable, AProcessKilledBetweenTwoStoresLeavesTheCountsRight) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    struct Case {
        const char* point;
        const char* action;
        std::uint32_t key;
    };
    for (const Case c : {Case{"hw status: registration recorded", "register", 0x3456},
                         Case{"hw status: client recorded", "register", 0x3457},
                         Case{"hw status: client removed", "unregister", 0x3458}}) {
        SCOPED_TRACE(c.point);
        const std::uint32_t key = c.key;
        ASSERT_TRUE(table->register_client(key, 0));
        ost_test::TempDir dir;
        const std::filesystem::path marker = dir.path() / "stopped";
        auto child = ost_test::start_scenario("hw_status_stopped_between_stores",
                                              {c.point, marker.string(), std::to_string(key), c.action});
        ASSERT_TRUE(child) << child.error().message;
        ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(marker); }));
        child->kill();
        ASSERT_TRUE(child->wait(10s));
        EXPECT_EQ(table->client_counts(key, 0), std::make_pair(1u, 1u));
        table->unregister_client(key, 0);
        EXPECT_EQ(table->client_counts(key, 0), std::make_pair(0u, 0u));
    }
}

TEST(HwStatusTable, EveryClientOfAKilledProcessWithManyLeavesTheCounts) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    ost_test::TempDir dir;
    const std::filesystem::path marker = dir.path() / "registered";
    auto child = ost_test::start_scenario("hw_status_many_clients_until_killed", {marker.string()});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(marker); }, 30s));
    EXPECT_EQ(table->client_counts(first_of_many_keys + 31, 1), std::make_pair(many_protocols, 1u));
    child->kill();
    ASSERT_TRUE(child->wait(10s));
    for (std::uint32_t key = first_of_many_keys; key < first_of_many_keys + 32; ++key) {
        EXPECT_EQ(table->client_counts(key, 0), std::make_pair(0u, 0u)) << "device " << key;
    }
}

// With every registration taken, a client is refused rather than counted without one.
TEST(HwStatusTable, AClientIsRefusedWhenNoRegistrationIsLeft) {
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    const auto protocols = static_cast<std::uint32_t>(ostrel32::hw_status_registrations / 32);
    for (std::uint32_t key = 1; key <= 32; ++key) {
        for (std::uint32_t protocol = 0; protocol < protocols; ++protocol) {
            ASSERT_TRUE(table->register_client(key, protocol));
        }
    }
    EXPECT_FALSE(table->register_client(1, protocols));
    EXPECT_EQ(table->client_counts(1, 0), std::make_pair(protocols, 1u));
    // A further client of a protocol already registered shares its registration.
    EXPECT_TRUE(table->register_client(1, 0));
    EXPECT_EQ(table->client_counts(1, 0), std::make_pair(protocols + 1, 2u));
    table->unregister_client(1, 0);
    table->unregister_client(1, protocols - 1);
    EXPECT_TRUE(table->register_client(1, protocols));
    EXPECT_EQ(table->client_counts(1, 0), std::make_pair(protocols, 1u));
    table->unregister_client(1, protocols);
    for (std::uint32_t key = 1; key <= 32; ++key) {
        for (std::uint32_t protocol = 0; protocol < protocols; ++protocol) table->unregister_client(key, protocol);
    }
    EXPECT_EQ(table->client_counts(1, 0), std::make_pair(0u, 0u));
    EXPECT_FALSE(table->poll_thread_running());
}

// Registrations name their process by id and start stamp: one whose id a live process
// has now (this one or a stranger) with another stamp was left by a process that ended.
TEST(HwStatusTable, RegistrationsOfEndedProcessesLeaveTheCountsWhenTheirIdIsInUseAgain) {
    constexpr std::uint32_t key = 0x4567;
    auto table = HwStatusTable::open();
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->register_client(key, 0));
    auto stranger = ost_test::start_scenario("stay_until_killed");
    ASSERT_TRUE(stranger) << stranger.error().message;
    const std::uint32_t self = platform::current_process_id();
    const std::uint32_t stranger_stamp = platform::process_start_stamp(stranger->pid());
    ASSERT_NE(stranger_stamp, 0u);
    {
        // The table as another process sees it, forged under its mutex.
        auto mutex = ostj1939lib::NamedMutex::create(ostrel32::hw_status_names().lock);
        auto memory = ostj1939lib::SharedMemory::open_or_create(ostrel32::hw_status_names().block, ostrel32::hw_status_payload);
        ASSERT_TRUE(mutex && memory);
        const auto guard = mutex->lock();
        auto& registrations = reinterpret_cast<ostrel32::HwStatusPayload*>(memory->payload())->registrations;
        const std::array<ostrel32::HwStatusRegistration, 3> forged{{
            {self, platform::current_process_start_stamp() + 1, key, 0, 3},
            {stranger->pid(), stranger_stamp + 1, key, 0, 5},
            {stranger->pid(), stranger_stamp, key, 1, 2},  // the stranger's own, kept
        }};
        std::size_t next = 0;
        for (auto& entry : registrations) {
            if (entry.owner_process == 0 && next < forged.size()) entry = forged[next++];
        }
        ASSERT_EQ(next, forged.size());
    }
    EXPECT_EQ(table->client_counts(key, 0), std::make_pair(3u, 1u));
    table->unregister_client(key, 0);
    EXPECT_EQ(table->client_counts(key, 1), std::make_pair(2u, 2u));
    stranger->kill();
    ASSERT_TRUE(stranger->wait(10s));
    EXPECT_EQ(table->client_counts(key, 1), std::make_pair(0u, 0u));
}

}  // namespace
