// What an application sent before it disconnects leaves for the bus, as it sees the built
// library: the usual end of a diagnostic tool is a command sent and a disconnect at once.
// The bus keeps to the frames' time on the wire, so a disconnect that does not wait for
// what it accepted loses it. A peer node on another interface of the same bus reads what
// arrives through the simulated driver directly.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <stop_token>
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

// The driver's channels of the peer and of the device under test; the driver is set up by
// the first connect.
std::int32_t peer_channel() { return ost_test::NumberedPeer::channel_with_serial(777).value_or(-1); }
std::int32_t under_test_channel() { return ost_test::NumberedPeer::channel_with_serial(12345).value_or(-1); }

// The ways in which frames stop being able to leave the interface under test.
struct FramesStop {
    const char* name;
    void (*stop_the_frames)();
};
const FramesStop frames_stops[] = {
    {"bus off", [] { ASSERT_EQ(obsim_force_bus_off(under_test_channel()), 0); }},
    {"interface unplugged", [] { ASSERT_EQ(obsim_remove_interface(0), 0); }},
};

std::vector<std::uint32_t> numbers_up_to(std::uint32_t count) {
    std::vector<std::uint32_t> numbers(count);
    std::iota(numbers.begin(), numbers.end(), 0u);
    return numbers;
}

// A CAN send record: extended identifier `id` carrying `n` in its first four of
// `data_length` data bytes.
Bytes numbered_can_record(std::uint32_t n, std::uint32_t id = 0x100, std::size_t data_length = 4) {
    Bytes record{0x01,
                 static_cast<std::uint8_t>(id >> 24),
                 static_cast<std::uint8_t>(id >> 16),
                 static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(id),
                 static_cast<std::uint8_t>(n >> 24),
                 static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)};
    record.resize(record.size() + data_length - 4);
    return record;
}

// A J1939 send record: PGN (low byte first), priority 6, source, destination, data.
Bytes j1939_record(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, const Bytes& data) {
    Bytes r{static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16),
            6, source, destination};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// A J1939 single frame of PGN 0xFF00 from 0x80 carrying `n` in its first four data bytes:
// identifier 0x18FF0080 on the bus.
Bytes numbered_j1939_record(std::uint32_t n) {
    const Bytes numbered{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, 0};
    return j1939_record(0xFF00, 0x80, 0xFF, numbered);
}
constexpr std::uint32_t numbered_j1939_id = 0x18FF0080;

// Command 19: claims `address`, waiting for the outcome.
Bytes claim_data(std::uint8_t address, std::uint64_t name) {
    Bytes data{address};
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    data.push_back(0);
    return data;
}

// A disconnect on a thread of its own, so that the test can act while it waits; the
// thread is joined with the object.
class Disconnecting {
public:
    Disconnecting(const ost_test::Rp1210App& app, std::int16_t client)
        : thread_([this, &app, client] {
              result_ = app.disconnect(client);
              returned_at_ = std::chrono::steady_clock::now();
              returned_ = true;
          }) {}
    ~Disconnecting() { thread_.join(); }
    Disconnecting(const Disconnecting&) = delete;
    Disconnecting& operator=(const Disconnecting&) = delete;

    bool returned() const { return returned_.load(); }
    // Whether the call returned within `limit`; then its result and when it returned.
    bool returns_within(std::chrono::milliseconds limit) const {
        return ost_test::eventually([&] { return returned(); }, limit);
    }
    std::int16_t result() const { return result_; }
    std::chrono::steady_clock::time_point returned_at() const { return returned_at_; }

private:
    std::atomic<bool> returned_{false};
    std::int16_t result_ = -1;
    std::chrono::steady_clock::time_point returned_at_;
    std::thread thread_;
};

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
                ASSERT_EQ(app().send(sender, numbered_j1939_record(n)), 0);
            }
            first += singles;
            ASSERT_EQ(app().send(sender, j1939_record(c.pgn, 0x80, c.destination, transfer)), 0);
            ASSERT_EQ(app().disconnect(sender), 0);

            EXPECT_EQ(peer.numbers_of(numbered_j1939_id), numbers_up_to(first));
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
    for (const FramesStop& c : frames_stops) {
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
        const Disconnecting disconnecting(app(), client);
        EXPECT_TRUE(disconnecting.returns_within(10s));
        EXPECT_EQ(disconnecting.result(), 0);
    }
}

// At 10 kbit/s the frames a client accepted take seconds on the wire, and the driver holds
// many of them already: the disconnect waits while they leave, however long that takes.
TEST_F(DisconnectTest, EveryFrameAcceptedLeavesAlsoAtALowBitRate) {
    struct Case {
        const char* protocol;
        std::function<Bytes(std::uint32_t)> record;
        std::uint32_t id;
    };
    const Case cases[] = {
        {"CAN:Baud=10000", [](std::uint32_t n) { return numbered_can_record(n, 0x100, 8); }, 0x100},
        {"J1939:Baud=10000", numbered_j1939_record, numbered_j1939_id},
    };
    constexpr std::uint32_t count = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        ASSERT_EQ(obsim_reset(wire_timed_world), 0);
        const std::int16_t client = app().connect(1, c.protocol, 1 << 16);
        ASSERT_PRED1(ost_test::is_client_id, client);
        ost_test::NumberedPeer peer(peer_channel(), 10000);
        for (std::uint32_t n = 0; n < count; ++n) ASSERT_EQ(app().send(client, c.record(n)), 0);
        ASSERT_EQ(app().disconnect(client), 0);
        EXPECT_EQ(peer.numbers_of(c.id), numbers_up_to(count));
    }
}

// Clients of one bus share its wire: a client's frames wait while the others' go, and
// every client's disconnect waits for its own, also when they all disconnect at once.
TEST_F(DisconnectTest, ClientsSharingTheBusAllHaveTheirFramesSentWhenTheyDisconnectTogether) {
    // Together the clients' frames take about 2.5 s on the wire.
    constexpr std::uint32_t clients = 8;
    constexpr std::uint32_t each = 200;
    std::vector<std::int16_t> ids;
    for (std::uint32_t i = 0; i < clients; ++i) {
        const std::int16_t client = app().connect(1, "CAN:Baud=62500", 1 << 16);
        ASSERT_PRED1(ost_test::is_client_id, client);
        ids.push_back(client);
    }
    // The peer reads all along: the bus carries more than its receive queue holds.
    ost_test::NumberedPeer peer(peer_channel(), 62500);
    std::atomic<bool> all_returned{false};
    std::jthread reading([&](std::stop_token stop) {
        while (!stop.stop_requested() && !all_returned.load()) peer.wait_and_read(50);
    });
    for (std::uint32_t i = 0; i < clients; ++i) {
        for (std::uint32_t n = 0; n < each; ++n) ASSERT_EQ(app().send(ids[i], numbered_can_record(n, 0x100 + i)), 0);
    }
    {
        std::vector<std::unique_ptr<Disconnecting>> disconnecting;
        for (const std::int16_t client : ids) disconnecting.push_back(std::make_unique<Disconnecting>(app(), client));
        for (const auto& d : disconnecting) {
            EXPECT_TRUE(d->returns_within(60s));
            EXPECT_EQ(d->result(), 0);
        }
    }
    all_returned = true;
    reading.join();
    for (std::uint32_t i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peer.numbers_of(0x100 + i), numbers_up_to(each));
    }
}

// A node that answers a connection-mode transfer with clear-to-send for no packets, again
// and again as the protocol lets it, until the stop is requested. `holding` is set with the
// first such answer.
void hold_transfers_to(std::uint8_t address, obHandle handle, std::stop_token stop, std::atomic<bool>& holding) {
    constexpr std::uint8_t rts = 16, cts = 17;
    constexpr auto hold_again = 400ms;  // well within the sender's time-out of 1050 ms
    std::optional<std::array<std::uint8_t, 3>> pgn;
    std::optional<std::uint8_t> sender;
    auto last_answer = std::chrono::steady_clock::time_point{};
    while (!stop.stop_requested()) {
        std::uint32_t id = 0, dlc = 0, flags = 0, time = 0;
        std::uint8_t data[64] = {};
        if (obReadWait(handle, &id, data, &dlc, &flags, &time, 50) == obOK &&
            (flags & (obMSG_TXACK | obMSG_ERROR_FRAME)) == 0 && ((id >> 8) & 0xFFFF) == (0xEC00u | address) &&
            dlc == 8 && data[0] == rts) {
            pgn = {data[5], data[6], data[7]};
            sender = static_cast<std::uint8_t>(id);
        }
        if (!pgn || std::chrono::steady_clock::now() - last_answer < hold_again) continue;
        const std::uint8_t answer[8] = {cts, 0, 1, 0xFF, 0xFF, (*pgn)[0], (*pgn)[1], (*pgn)[2]};
        const std::uint32_t answer_id = (7u << 26) | (0xECu << 16) | (std::uint32_t{*sender} << 8) | address;
        ASSERT_EQ(obWrite(handle, answer_id, answer, 8, obMSG_EXT), obOK);
        last_answer = std::chrono::steady_clock::now();
        holding = true;
    }
}

// A peer may hold a transfer as long as it likes: nothing then leaves, and the disconnect
// gives up after the stall time rather than waiting for the peer; the transfer ends with
// the channel.
TEST_F(DisconnectTest, APeerThatHoldsATransferHoldsTheDisconnectOnlyUntilNothingMoves) {
    const std::int16_t sender = app().connect(1, "J1939", 1 << 16);
    ASSERT_PRED1(ost_test::is_client_id, sender);
    ASSERT_EQ(app().command(19, sender, claim_data(0x80, 0x80)), 0);
    ost_test::NumberedPeer holder(peer_channel());
    std::atomic<bool> holding{false};
    std::jthread answering(
        [&](std::stop_token stop) { hold_transfers_to(0x81, holder.handle(), std::move(stop), holding); });
    ASSERT_EQ(app().send(sender, j1939_record(0xEF00, 0x80, 0x81, Bytes(1785, 0x5A))), 0);
    ASSERT_TRUE(ost_test::eventually([&] { return holding.load(); }, 10s));
    const auto start = std::chrono::steady_clock::now();
    const Disconnecting disconnecting(app(), sender);
    ASSERT_TRUE(disconnecting.returns_within(60s));
    EXPECT_EQ(disconnecting.result(), 0);
    // The stall time and a wide margin for a busy machine; a wait for the transfer would
    // last as long as the peer holds it.
    EXPECT_LT(disconnecting.returned_at() - start, 10s);
}

// Where frames cannot leave, a J1939 disconnect waits for nothing: neither for the driver
// to send nor for a device that is gone to go off the bus.
TEST_F(DisconnectTest, AJ1939DisconnectWaitsForNothingWhereFramesCannotLeave) {
    for (const FramesStop& c : frames_stops) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(obsim_reset(wire_timed_world), 0);
        const std::int16_t client = app().connect(1, "J1939", 1 << 16);
        ASSERT_PRED1(ost_test::is_client_id, client);
        ASSERT_EQ(app().command(19, client, claim_data(0x80, 0x80)), 0);
        ost_test::NumberedPeer peer(peer_channel());
        // A broadcast transfer of 255 packets, 50 ms apart, and frames behind it.
        ASSERT_EQ(app().send(client, j1939_record(0xFF10, 0x80, 0xFF, Bytes(1785, 0x33))), 0);
        for (std::uint32_t n = 0; n < 20; ++n) ASSERT_EQ(app().send(client, numbered_j1939_record(n)), 0);
        ASSERT_TRUE(ost_test::eventually([&] { return !peer.numbers_of(numbered_j1939_id).empty(); }, 10s));
        c.stop_the_frames();
        const auto start = std::chrono::steady_clock::now();
        const Disconnecting disconnecting(app(), client);
        ASSERT_TRUE(disconnecting.returns_within(10s));
        EXPECT_EQ(disconnecting.result(), 0);
        EXPECT_LT(disconnecting.returned_at() - start, 600ms);
    }
}

// A bus that goes off while the disconnect waits for frames to leave ends the wait at once.
TEST_F(DisconnectTest, ABusOffWhileTheFramesLeaveEndsTheDisconnectAtOnce) {
    const std::int16_t client = app().connect(1, "CAN:Baud=10000", 1 << 16);
    ASSERT_PRED1(ost_test::is_client_id, client);
    ost_test::NumberedPeer peer(peer_channel(), 10000);
    for (std::uint32_t n = 0; n < 300; ++n) ASSERT_EQ(app().send(client, numbered_can_record(n)), 0);
    const Disconnecting disconnecting(app(), client);
    // A third of the frames has left: the transmit buffer is empty, the rest is the driver's.
    ASSERT_TRUE(ost_test::eventually([&] { return peer.numbers_of(0x100).size() >= 100; }, 20s));
    ASSERT_FALSE(disconnecting.returned());
    ASSERT_EQ(obsim_force_bus_off(under_test_channel()), 0);
    const auto bus_off = std::chrono::steady_clock::now();
    ASSERT_TRUE(disconnecting.returns_within(20s));
    EXPECT_EQ(disconnecting.result(), 0);
    EXPECT_LT(disconnecting.returned_at() - bus_off, 1s);
}

}  // namespace
