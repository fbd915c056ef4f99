// The commands of CAN clients through the RP1210 exports, against the simulated driver:
// the codes of every command, the connection speed, exclusive use, the broadcast list on
// the wire, and both forms of the bit-rate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "can_test_client.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "platform/log.hpp"
#include "test_support/wait.hpp"

namespace ostrel32 {
namespace {

using namespace can_test;
using namespace std::chrono_literals;

class CanCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        install_library();
    }
    void TearDown() override { obsim_clear_injections(); }

    // The records of the client's own target, as written.
    ClientRecords& client_records() { return records_; }

private:
    ClientRecords records_{"ostrel32::can_client"};
};

// A broadcast-list command answered into `buffer`.
std::int16_t broadcast(std::int16_t client, Bytes& buffer) {
    return RP1210_SendCommand(21, client, reinterpret_cast<char*>(buffer.data()),
                              static_cast<std::int16_t>(buffer.size()));
}

Bytes broadcast_add(std::uint16_t interval_ms, const Bytes& message) {
    Bytes buffer{1, 0, static_cast<std::uint8_t>(interval_ms & 0xFF), static_cast<std::uint8_t>(interval_ms >> 8),
                 static_cast<std::uint8_t>(message.size()), 0};
    buffer.insert(buffer.end(), message.begin(), message.end());
    return buffer;
}

TEST_F(CanCommandsTest, EachCommandAnswersItsCode) {
    Connected a(virtual_device, "CAN");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    struct Case {
        std::int16_t number;
        Bytes data;
        std::int16_t code;
    };
    const Case cases[] = {
        {5, Bytes(18, 0), 0},          // two standard entries
        {5, Bytes(10, 0), 144},        // not whole entries
        {5, {}, 0},                    // no entries: the filters decide
        {16, {}, 144},
        {16, {2}, 144},
        {16, {1, 0}, 144},
        {16, {0}, 0},
        {21, {}, 144},
        {21, {9, 0}, 144},
        {21, {5, 0}, 0},               // count
        {26, {}, 144},
        {26, {2}, 144},
        {26, {1}, 0},
        {39, {}, 0},
        {45, Bytes(16, 0), 144},
        {45, Bytes(17, 0), 0},
        {47, {}, 144},
        {47, {0}, 144},
        {47, {0, 3}, 144},
        {47, {0, 8}, 144},
        {47, {2, 5}, 144},
        {4, {}, 143},                  // J1939 filters
        {19, {}, 143},
        {22, {5, 0}, 143},             // the J1939 broadcast list
        {-1, {}, 143},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command(c.number, a, c.data), c.code) << "command " << c.number << " with " << c.data.size()
                                                        << " bytes";
    }
}

TEST_F(CanCommandsTest, ConnectionSpeedIsWrittenAsDecimalText) {
    Connected slow(physical_device, "CAN:BAUD=250");
    Connected fast(virtual_device, "CAN");  // the simulated virtual channel reports 500 kbit/s
    ASSERT_TRUE(is_client_id(slow.id())) << slow.id();
    EXPECT_EQ(connection_speed(slow, 16).result, 144);
    const Speed at_250k = connection_speed(slow);
    EXPECT_EQ(at_250k.result, 0);
    EXPECT_EQ(at_250k.text, "250000");
    EXPECT_EQ(at_250k.buffer[7], 0xEE);  // nothing written past the terminator
    EXPECT_EQ(connection_speed(fast).text, "500000");
}

TEST_F(CanCommandsTest, ExclusiveUseIsRefusedWithASecondClientOnTheDevice) {
    Connected a(virtual_device, "CAN");
    Connected second(virtual_device, "CAN");
    ASSERT_TRUE(is_client_id(second.id())) << second.id();
    EXPECT_EQ(command(29, a), 156);
    EXPECT_EQ(command(29, second), 156);
}

// Opens `channel` of the virtual interface by hand, as another program would.
ost::Result<ostbus::CanHandle, ostbus::DriverStatus> open_virtual_channel(std::uint32_t channel,
                                                                          bool exclusive = false) {
    ostbus::ChannelFilter filter;
    filter.ean = 0;
    filter.channel = channel;
    auto& network = ostbus::NetworkSystem::instance();
    auto identity = network.list_channels(filter);
    EXPECT_TRUE(identity && identity->size() == 1);
    ostbus::BusSettings settings;
    settings.config = ostbus::BusConfig::classic({500000, 0.875, 0.001, 0.001});
    return network.open_channel(
        settings, identity->front(),
        exclusive ? ostbus::CanOpenFlags(ostbus::CanOpenFlags::EXCLUSIVE) : ostbus::CanOpenFlags());
}

TEST_F(CanCommandsTest, GrantedExclusiveUseKeepsOthersOffTheChannel) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    ASSERT_EQ(command(29, a), 0);
    EXPECT_EQ(command(29, a), 0);  // granted already: answered at once
    // The device may reopen once more as the bus learns of the claim; from then on
    // another opening of the channel is refused.
    EXPECT_TRUE(ost_test::eventually(
        [] {
            auto other = open_virtual_channel(0);
            if (other) {
                other->close();
                return false;
            }
            return other.error().value == -31;
        },
        5s));
    // The client goes on working on its reopened channel.
    ASSERT_EQ(send(a, {0x00, 0x01, 0x29}), 0);
    EXPECT_EQ(next_record(b), (Bytes{0x00, 0x01, 0x29}));
}

TEST_F(CanCommandsTest, RefusedExclusiveUseLeavesTheClientOnItsSharedChannel) {
    auto held = open_virtual_channel(0);  // another program has the channel open
    ASSERT_TRUE(held);
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    EXPECT_EQ(command(29, a), 156);
    // Back on the shared channel, the client sends again.
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, {0x00, 0x01, 0x56}) == 0; }, 5s));
    EXPECT_EQ(next_record(b), (Bytes{0x00, 0x01, 0x56}));
}

TEST_F(CanCommandsTest, BroadcastListCommandsAnswerIntoTheCallersBuffer) {
    Connected a(virtual_device, "CAN");
    const Bytes record{0x00, 0x07, 0x00, 1, 2, 3, 4};
    Bytes added = broadcast_add(60000, record);
    ASSERT_EQ(broadcast(a, added), 0);
    EXPECT_EQ(added[1], 0);  // index of the new entry
    Bytes read_back{2, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(broadcast(a, read_back), 0);
    EXPECT_EQ(read_back, (Bytes{2, 0, 0x60, 0xEA, 7, 0, 0x00, 0x07, 0x00, 1, 2, 3, 4}));
    Bytes too_short{2, 0xEE, 0, 0, 0, 0, 0};
    EXPECT_EQ(broadcast(a, too_short), 144);
    for (int i = 1; i < 16; ++i) {
        Bytes more = broadcast_add(60000, record);
        ASSERT_EQ(broadcast(a, more), 0);
    }
    Bytes seventeenth = broadcast_add(60000, record);
    EXPECT_EQ(broadcast(a, seventeenth), 144);
    EXPECT_EQ(seventeenth[1], 255);
    Bytes clear{3, 0xEE};
    ASSERT_EQ(broadcast(a, clear), 0);
    EXPECT_EQ(clear[1], 16);
    Bytes count{5, 0xEE};
    ASSERT_EQ(broadcast(a, count), 0);
    EXPECT_EQ(count[1], 0);
}

// An entry the transmit thread could never send is refused when it is added, and the
// list stays as it was.
TEST_F(CanCommandsTest, BroadcastEntriesThatAreNoSendRecordAreRefused) {
    Connected a(virtual_device, "CAN");
    struct Entry {
        const char* name;
        Bytes message;
        std::int16_t code;
    };
    for (const Entry& e : {Entry{"empty", {}, 144}, Entry{"type byte only", {0x00}, 144},
                           Entry{"standard without its identifier", {0x00, 0x01}, 144},
                           Entry{"extended without its identifier", {0x01, 0x00, 0x00, 0x01}, 144},
                           Entry{"unknown type", {0x02, 0x00, 0x01, 0x00, 0x00}, 144},
                           Entry{"nine data bytes", Bytes{0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 144},
                           Entry{"longer than any send record", Bytes(20, 0x07), 144},
                           Entry{"standard with eight data bytes", Bytes{0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
                           Entry{"extended without data", {0x01, 0x00, 0x00, 0x01, 0x00}, 0}}) {
        SCOPED_TRACE(e.name);
        Bytes add = broadcast_add(60000, e.message);
        EXPECT_EQ(broadcast(a, add), e.code);
    }
    Bytes count{5, 0xEE};
    ASSERT_EQ(broadcast(a, count), 0);
    EXPECT_EQ(count[1], 2);
}

// Periodic messages on the wire: every entry is sent at once, then at its interval and
// never more often; a shorter interval comes between two of a longer one; a deleted entry
// is sent no more.
TEST_F(CanCommandsTest, BroadcastsRepeatAtTheirIntervalsUntilDeleted) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    const Bytes fast{0x00, 0x01, 0x00, 0xA};  // every 100 ms
    const Bytes slow{0x00, 0x02, 0x00, 0xB};  // every 300 ms
    const auto added_at = std::chrono::steady_clock::now();
    for (Bytes add : {broadcast_add(100, fast), broadcast_add(300, slow)}) {
        ASSERT_EQ(broadcast(a, add), 0);
    }

    std::vector<Bytes> seen;
    while (seen.size() < 8) {
        const Read r = read(b);
        ASSERT_GT(r.result, 0) << "after " << seen.size() << " records";
        seen.push_back(r.record);
    }
    const auto elapsed = std::chrono::steady_clock::now() - added_at;
    ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const Bytes& r) { return r == fast || r == slow; }));
    EXPECT_EQ(seen[0], fast);  // due together: in list order
    EXPECT_EQ(seen[1], slow);
    // Repetitions are due an interval apart at least, and none is made up for later.
    const auto fast_count = std::count(seen.begin(), seen.end(), fast);
    const auto slow_count = std::count(seen.begin(), seen.end(), slow);
    EXPECT_LE(fast_count, elapsed / 100ms + 1);
    EXPECT_LE(slow_count, elapsed / 300ms + 1);
    for (std::size_t i = 2; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i] == slow && seen[i - 1] == slow) << "no fast message between two slow ones at " << i;
    }

    Bytes remove_fast{4, 0xEE, 0};
    ASSERT_EQ(broadcast(a, remove_fast), 0);
    EXPECT_EQ(remove_fast[1], 0);
    // Whatever was queued before the delete leaves before this marker; after it, only the
    // slow message comes.
    const Bytes marker{0x00, 0x03, 0x00};
    ASSERT_EQ(send(a, marker), 0);
    for (Read r = read(b); r.record != marker; r = read(b)) ASSERT_GT(r.result, 0) << "the marker never came";
    EXPECT_EQ(next_record(b), slow);
    EXPECT_EQ(next_record(b), slow);
}

// Two clients on the two channels of the simulated interface, whose bus carries frames
// only between channels at the same bit rate.
class BaudChangeTest : public CanCommandsTest {};

TEST_F(BaudChangeTest, RequestsAreCheckedBeforeAnythingChanges) {
    Connected a(physical_device, "CAN:BAUD=250");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    {
        Connected second(physical_device, "CAN:BAUD=250");
        ASSERT_TRUE(is_client_id(second.id())) << second.id();
        EXPECT_EQ(command(47, a, {0, 6}), 156);
        EXPECT_EQ(command(47, a, {0, 9}), 156);  // the client count is looked at first
    }
    // Already at the rate: nothing to do, and no change waits for the next message.
    client_records().take();
    EXPECT_EQ(command(47, a, {1, 5}), 0);
    EXPECT_EQ(client_records().take(),
              (std::vector<ClientRecords::Seen>{
                  {logging::Level::Debug, false, "Set_CAN_Baud: Baudrate already at requested speed: 250000"}}));
    EXPECT_EQ(send(a, {0x00, 0x01, 0x00}), 0);
    EXPECT_EQ(send(a, {0x00, 0x01, 0x01}), 0);
    EXPECT_EQ(connection_speed(a).text, "250000");
}

TEST_F(BaudChangeTest, ImmediateChangeMovesTheBusOrRestoresTheOldRate) {
    struct Case {
        const char* name;
        std::int32_t refused_timings;  // bus-parameter settings the driver refuses
        std::int16_t code;
        const char* speed_after;
    };
    for (const Case c : {Case{"accepted", 0, 0, "500000"}, Case{"refused and restored", 1, 454, "250000"},
                         // the device retries a refused timing every second: refused for longer than the 3 s wait
                         Case{"refused and not restored", 10, 142, nullptr}}) {
        SCOPED_TRACE(c.name);
        Connected a(physical_device, "CAN:BAUD=250");
        ASSERT_TRUE(is_client_id(a.id())) << a.id();
        if (c.refused_timings > 0) {
            ASSERT_EQ(obsim_inject(OBSIM_SET_BUS_PARAMS, -1, -1, obERR_PARAM, c.refused_timings), 0);
        }
        client_records().take();
        EXPECT_EQ(command(47, a, {0, 6}), c.code);
        obsim_clear_injections();
        EXPECT_EQ(client_records().take(), failed_change_records("Baud change", a.id(), c.code));
        if (c.speed_after != nullptr) {
            EXPECT_EQ(connection_speed(a).text, c.speed_after);
        }
        if (c.code == 0) {
            // The bus now runs at the new rate for every client of this process.
            EXPECT_EQ(connect(physical_device, "CAN:BAUD=250"), 454);
            Connected same_rate(physical_device, "CAN:BAUD=500");
            EXPECT_TRUE(is_client_id(same_rate.id())) << same_rate.id();
        }
    }
}

TEST_F(BaudChangeTest, ChangeAfterTheNextMessageSendsItAtTheOldRateFirst) {
    Connected a(physical_device, "CAN:BAUD=250");
    Connected b(physical_device, "CAN:CHANNEL=2,BAUD=250");
    ASSERT_TRUE(is_client_id(b.id())) << b.id();
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    ASSERT_EQ(command(47, a, {1, 7}), 0);
    ASSERT_EQ(command(47, a, {1, 6}), 0);  // replaces the rate asked for before
    ASSERT_EQ(connection_speed(a).text, "250000");

    const Bytes last_at_250k{0x00, 0x02, 0x50, 0xFF};
    ASSERT_EQ(send(a, last_at_250k), 0);
    // While the change runs, sends and further changes wait their turn.
    EXPECT_EQ(send(a, {0x00, 0x01, 0x00}), 151);
    EXPECT_EQ(command(47, a, {0, 5}), 151);
    EXPECT_EQ(next_record(b), last_at_250k);
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, {0x00, 0x01, 0x01}) != 151; }, 10s));
    EXPECT_EQ(connection_speed(a).text, "500000");
    EXPECT_EQ(send(a, {0x00, 0x01, 0x02}), 0);
    EXPECT_EQ(read(a, false).result, 0);
}

TEST_F(BaudChangeTest, ARequestForTheRateInUseCancelsAPendingChange) {
    Connected a(physical_device, "CAN:BAUD=250");
    ASSERT_EQ(command(47, a, {1, 6}), 0);
    ASSERT_EQ(command(47, a, {1, 5}), 0);  // the rate in use: nothing is to change
    ASSERT_EQ(send(a, {0x00, 0x01, 0x00}), 0);
    // No change started with that message: the next one is taken at once.
    EXPECT_EQ(send(a, {0x00, 0x01, 0x01}), 0);
    EXPECT_EQ(connection_speed(a).text, "250000");

    // Asked for at once, the rate in use cancels a pending change just as well.
    ASSERT_EQ(command(47, a, {1, 6}), 0);
    ASSERT_EQ(command(47, a, {0, 5}), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x02}), 0);
    EXPECT_EQ(send(a, {0x00, 0x01, 0x03}), 0);
    EXPECT_EQ(connection_speed(a).text, "250000");
}

TEST_F(BaudChangeTest, FailedChangeAfterTheNextMessageLosesTheDevice) {
    Connected a(physical_device, "CAN:BAUD=250");
    ASSERT_EQ(command(47, a, {1, 6}), 0);
    ASSERT_EQ(obsim_inject(OBSIM_SET_BUS_PARAMS, -1, -1, obERR_PARAM, 1), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x00}), 0);
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, {0x00, 0x01, 0x01}) != 151; }, 10s));
    EXPECT_EQ(send(a, {0x00, 0x01, 0x02}), 142);
    EXPECT_EQ(read(a, false).result, -142);
}

TEST_F(BaudChangeTest, DisconnectWaitsForARunningChangeAndLeavesNothingOpen) {
    const std::int16_t a = connect(physical_device, "CAN:BAUD=250");
    ASSERT_TRUE(is_client_id(a)) << a;
    ASSERT_EQ(command(47, a, {1, 6}), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x00}), 0);
    EXPECT_EQ(RP1210_ClientDisconnect(a), 0);
    EXPECT_EQ(obsim_open_handle_count(), 0);
    Connected again(physical_device, "CAN:BAUD=250");
    EXPECT_TRUE(is_client_id(again.id())) << again.id();
}

}  // namespace
}  // namespace ostrel32
