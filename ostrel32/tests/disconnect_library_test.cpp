// What an application sent before it disconnects leaves for the bus, as it sees the built
// library: the usual end of a diagnostic tool is a command sent and a disconnect at once.
// The bus keeps to the frames' time on the wire, so a disconnect that does not wait for
// what it accepted loses it. A peer node on another interface of the same bus reads what
// arrives through the simulated driver directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library_suite.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "rp1210_app.hpp"
#include "test_support/numbered_frames.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = ost_test::Rp1210App::Bytes;

// Device 1 (serial 12345, two channels) and a peer interface (serial 777), all on one bus
// whose frames take their time on the wire.
constexpr char wire_timed_world[] = R"({"interfaces": [
    {"description": "Under test", "ean": "20-00000-01234-5", "serial": 12345, "channels": 2, "buses": [0, 0]},
    {"description": "Peer", "ean": "20-00000-07777-1", "serial": 777, "channels": 1, "buses": [0]}],
    "buses": [{"wire_timing": true}]})";

std::int32_t peer_channel() { return ost_test::NumberedPeer::channel_with_serial(777).value_or(-1); }

std::vector<std::uint32_t> numbers_up_to(std::uint32_t count) {
    std::vector<std::uint32_t> numbers(count);
    std::iota(numbers.begin(), numbers.end(), 0u);
    return numbers;
}

// A CAN send record: extended identifier 0x100 carrying `n` in its four data bytes.
Bytes numbered_can_record(std::uint32_t n) {
    return {0x01, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// A J1939 send record: PGN (low byte first), priority 6, source, destination, data.
Bytes j1939_record(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, const Bytes& data) {
    Bytes r{static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16),
            6, source, destination};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Command 19: claims `address`, waiting for the outcome.
Bytes claim_data(std::uint8_t address, std::uint64_t name) {
    Bytes data{address};
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    data.push_back(0);
    return data;
}

class DisconnectTest : public ost_test::LoadedLibrarySuite {
protected:
    static void SetUpTestSuite() { load_library(ost_test::simulated_vendor_file); }
    void SetUp() override { ASSERT_EQ(obsim_reset(wire_timed_world), 0); }
    void TearDown() override { obsim_clear_injections(); }
};

TEST_F(DisconnectTest, EveryCanFrameAcceptedBeforeTheDisconnectIsOnTheBusWhenItReturns) {
    std::optional<ost_test::NumberedPeer> peer;
    std::uint32_t first = 0;
    for (const std::uint32_t count : {1u, 20u, 200u}) {
        SCOPED_TRACE(count);
        const std::int16_t client = app().connect(1, "CAN");
        ASSERT_PRED1(ost_test::is_client_id, client);
        if (!peer) peer.emplace(peer_channel());  // the driver is set up by the first connect
        for (std::uint32_t n = first; n < first + count; ++n) ASSERT_EQ(app().send(client, numbered_can_record(n)), 0);
        ASSERT_EQ(app().disconnect(client), 0);
        // Nothing is waited for here: what was accepted left before the disconnect returned.
        const std::vector<std::uint32_t> expected = numbers_up_to(first + count);
        EXPECT_EQ(peer->numbers_of(0x100), expected);
        first += count;
    }
}

TEST_F(DisconnectTest, EveryJ1939MessageAcceptedBeforeTheDisconnectLeavesAlsoATransferInProgress) {
    // The receiving node: another client on the same bus that answers the transfer.
    const std::int16_t receiver = app().connect(1, "J1939:CHANNEL=2", 0, 1 << 16);
    ASSERT_PRED1(ost_test::is_client_id, receiver);
    ASSERT_EQ(app().command(19, receiver, claim_data(0x81, 0x81)), 0);
    ASSERT_EQ(app().command(3, receiver), 0);
    ASSERT_EQ(app().command(215, receiver, {200, 100}), 0);  // reads block for up to 20 s
    ost_test::NumberedPeer peer(peer_channel());

    struct Case {
        const char* name;
        std::uint32_t pgn;
        std::uint8_t destination;
        std::size_t size;
        std::uint8_t interpacket_ms;  // 0: the channel's default
        int rounds;
    };
    const Case cases[] = {
        // Connection mode, at the pace of the receiver's answers, connect after connect.
        {"RTS/CTS", 0xEF00, 0x81, 1785, 0, 3},
        // A broadcast transfer paced by the sender: 20 packets 200 ms apart outlast any
        // fixed allowance of a few seconds.
        {"BAM", 0xFF10, 0xFF, 140, 200, 1},
    };
    std::uint32_t first = 0;
    for (const Case& c : cases) {
        Bytes transfer(c.size);
        for (std::size_t i = 0; i < transfer.size(); ++i) transfer[i] = static_cast<std::uint8_t>(i * 7 + 3);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(::testing::Message() << c.name << " round " << round);
            const std::int16_t sender = app().connect(1, "J1939");
            ASSERT_PRED1(ost_test::is_client_id, sender);
            ASSERT_EQ(app().command(19, sender, claim_data(0x80, 0x80)), 0);
            if (c.interpacket_ms != 0) {
                ASSERT_EQ(app().command(27, sender, {c.interpacket_ms, 0, 0, 0}), 0);
            }
            constexpr std::uint32_t singles = 40;
            for (std::uint32_t n = first; n < first + singles; ++n) {
                const Bytes numbered{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, 0};
                ASSERT_EQ(app().send(sender, j1939_record(0xFF00, 0x80, 0xFF, numbered)), 0);
            }
            first += singles;
            ASSERT_EQ(app().send(sender, j1939_record(c.pgn, 0x80, c.destination, transfer)), 0);
            ASSERT_EQ(app().disconnect(sender), 0);

            // PGN 0xFF00 with priority 6 from 0x80.
            EXPECT_EQ(peer.numbers_of(0x18FF0080), numbers_up_to(first));
            // The transfer ended before the disconnect returned: the receiver has it whole.
            Bytes received;
            for (;;) {
                std::int16_t result = 0;
                const Bytes record = app().read(receiver, true, &result);
                ASSERT_GT(result, 0);
                // Time stamp, PGN, how and priority, source, destination, then the data.
                const std::uint32_t pgn = record[4] | (record[5] << 8) | (record[6] << 16);
                if (record.size() >= 10 && pgn == c.pgn && record[8] == 0x80) {
                    received.assign(record.begin() + 10, record.end());
                    break;
                }
            }
            EXPECT_EQ(received, transfer);
        }
    }
    EXPECT_EQ(app().disconnect(receiver), 0);
}

// Frames that can no longer leave do not hold the disconnect: at 10 kbit/s the queued
// frames would take several seconds on the wire, and the disconnect must not wait for them.
TEST_F(DisconnectTest, FramesThatCannotLeaveDoNotHoldTheDisconnect) {
    struct Case {
        const char* name;
        std::function<void()> stop_the_frames;
    };
    const std::int32_t under_test = ost_test::NumberedPeer::channel_with_serial(12345).value_or(-1);
    const Case cases[] = {
        {"bus off", [&] { ASSERT_EQ(obsim_force_bus_off(under_test), 0); }},
        {"interface unplugged", [] { ASSERT_EQ(obsim_remove_interface(0), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(obsim_reset(wire_timed_world), 0);
        const std::int16_t client = app().connect(1, "CAN:Baud=10000", 1 << 16);
        ASSERT_PRED1(ost_test::is_client_id, client);
        c.stop_the_frames();
        for (std::uint32_t n = 0; n < 1000; ++n) {
            const std::int16_t result = app().send(client, numbered_can_record(n));
            if (result != 0) {
                EXPECT_EQ(result, 142);  // the loss of the interface is seen
                break;
            }
        }
        std::atomic<bool> returned{false};
        std::thread disconnecting([&] {
            EXPECT_EQ(app().disconnect(client), 0);
            returned = true;
        });
        EXPECT_TRUE(ost_test::eventually([&] { return returned.load(); }, 10s));
        disconnecting.join();
    }
}

}  // namespace
