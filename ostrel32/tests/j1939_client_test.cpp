// J1939 clients through the RP1210 exports, against the simulated driver: single frames
// and transport-protocol transfers between two clients of one bus, echo, address claims
// and their release at disconnect, the driver's refusals, blocking reads and automatic
// bit rate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "j1939_test_client.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "test_support/numbered_frames.hpp"
#include "test_support/wait.hpp"

namespace ostrel32 {
namespace {

using namespace j1939_test;
using namespace std::chrono_literals;

class J1939ClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        can_test::install_library();
    }
    void TearDown() override { obsim_clear_injections(); }
};

// Two clients on the two channels of the virtual interface, both receiving everything.
struct Pair {
    Connected a{virtual_device, "J1939"};
    Connected b{virtual_device, "J1939:CHANNEL=2"};
    Pair() {
        for (std::int16_t c : {a.id(), b.id()}) {
            EXPECT_TRUE(is_client_id(c)) << c;
            limit_reads(c);
            EXPECT_EQ(command(3, c), 0);
        }
    }
};

TEST_F(J1939ClientTest, TwoClientsExchangeSingleFrames) {
    Pair p;
    // How/priority 0x83: priority 3 to the global address, whatever byte 5 holds.
    ASSERT_EQ(send(p.a, record(0xFEF1, 0x83, 0x80, 0x22, {1, 2, 3})), 0);
    ASSERT_EQ(send(p.a, record(0xEF00, 6, 0x80, 0x22, {1, 2, 3, 4, 5, 6, 7, 8})), 0);
    ASSERT_EQ(send(p.a, record(0xFECA, 7, 0x80, 0xFF)), 0);
    EXPECT_EQ(next_message(p.b), received(0xFEF1, 3, 0x80, 0xFF, {1, 2, 3}));
    EXPECT_EQ(next_message(p.b), received(0xEF00, 6, 0x80, 0x22, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(next_message(p.b), received(0xFECA, 7, 0x80, 0xFF));
    EXPECT_EQ(read_message(p.b, false).result, 0);

    ASSERT_EQ(send(p.b, record(0xFEF2, 6, 0x90, 0xFF, {9})), 0);
    EXPECT_EQ(next_message(p.a), received(0xFEF2, 6, 0x90, 0xFF, {9}));
}

TEST_F(J1939ClientTest, EchoReturnsTheClientsOwnMessagesWithEchoByte) {
    Pair p;
    ASSERT_EQ(command(16, p.a, {1}), 0);
    ASSERT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {7})), 0);
    Bytes echo{1};
    const Bytes sent = received(0xFEF1, 6, 0x80, 0xFF, {7});
    echo.insert(echo.end(), sent.begin(), sent.end());
    EXPECT_EQ(next_message(p.a), echo);
    EXPECT_EQ(next_message(p.b), sent);  // no echo byte where echo is off

    ASSERT_EQ(send(p.b, record(0xFEF2, 6, 0x90, 0xFF, {8})), 0);
    Bytes with_zero{0};
    const Bytes other = received(0xFEF2, 6, 0x90, 0xFF, {8});
    with_zero.insert(with_zero.end(), other.begin(), other.end());
    EXPECT_EQ(next_message(p.a), with_zero);

    // Echo off again: the client's own messages no longer come back.
    ASSERT_EQ(command(16, p.a, {0}), 0);
    ASSERT_EQ(send(p.a, record(0xFEF3, 6, 0x80, 0xFF)), 0);
    EXPECT_EQ(next_message(p.b), received(0xFEF3, 6, 0x80, 0xFF));
    EXPECT_EQ(read_message(p.a, false).result, 0);
}

TEST_F(J1939ClientTest, LongMessagesTravelAsTransfersOnceAnAddressIsClaimed) {
    Pair p;
    const Bytes twenty(20, 0x5A);
    EXPECT_EQ(send(p.a, record(0xFECA, 6, 0x80, 0xFF, Bytes(9, 0))), 141);
    EXPECT_EQ(send(p.a, record(0xFECA, 6, 0x80, 0xFF, Bytes(8, 0))), 0);
    EXPECT_EQ(next_message(p.b), received(0xFECA, 6, 0x80, 0xFF, Bytes(8, 0)));

    ASSERT_EQ(claim(p.a, 0x80, 0x1000), 0);
    ASSERT_EQ(claim(p.b, 0x90, 0x2000), 0);
    // The claims went over the bus too.
    EXPECT_EQ(next_message(p.b).at(0), 0x00);  // PGN 0xEE00 from 0x80
    EXPECT_EQ(next_message(p.a).at(1), 0xEE);

    // A broadcast transfer arrives with bit 7 of how/priority set, one to a destination
    // without it (a reassembled message carries priority 0).
    ASSERT_EQ(send(p.a, record(0xFECA, 6, 0x80, 0xFF, twenty)), 0);
    EXPECT_EQ(next_message(p.b), received(0xFECA, 0x80, 0x80, 0xFF, twenty));
    ASSERT_EQ(send(p.a, record(0xEF00, 6, 0x80, 0x90, twenty)), 0);
    EXPECT_EQ(next_message(p.b), received(0xEF00, 0, 0x80, 0x90, twenty));
    Bytes largest(1785);
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(send(p.a, record(0xEF00, 6, 0x80, 0x90, largest)), 0);
    EXPECT_EQ(next_message(p.b), received(0xEF00, 0, 0x80, 0x90, largest));
}

TEST_F(J1939ClientTest, AnApplicationThatPacketizesSendsSingleFramesOnly) {
    const std::int16_t c = RP1210_ClientConnect(nullptr, virtual_device, const_cast<char*>("J1939"), 0, 0, 1);
    ASSERT_TRUE(is_client_id(c)) << c;
    ASSERT_EQ(claim(c, 0x81, 0x3000), 0);
    EXPECT_EQ(send(c, record(0xFECA, 6, 0x81, 0xFF, Bytes(9, 0))), 141);
    EXPECT_EQ(send(c, record(0xFECA, 6, 0x81, 0xFF, Bytes(8, 0))), 0);
    EXPECT_EQ(RP1210_ClientDisconnect(c), 0);
}

TEST_F(J1939ClientTest, AClaimLostToAHigherPriorityNameAnswers153AndDisconnectReleasesTheWinner) {
    const std::int16_t a = connect(virtual_device, "J1939");
    Connected b(virtual_device, "J1939:CHANNEL=2");
    ASSERT_TRUE(is_client_id(a)) << a;
    ASSERT_EQ(claim(a, 0x80, 0x10), 0);
    EXPECT_EQ(claim(b, 0x80, 0x20), 153);
    EXPECT_EQ(claim(b, 0x80, 0x20), 146);  // the lost claim stays until it is released

    // The disconnect closes the channel, which gives its address up.
    ASSERT_EQ(RP1210_ClientDisconnect(a), 0);
    ASSERT_EQ(command(31, b, {0x80}), 0);
    EXPECT_EQ(command(31, b, {0x80}), 227);
    EXPECT_EQ(claim(b, 0x80, 0x20), 0);
}

// An address the client lost, or whose claim was refused, is no source for its messages;
// one it never tried to claim still is for single frames.
TEST_F(J1939ClientTest, ASendFromALostAddressAnswers153) {
    Pair p;
    ASSERT_EQ(claim(p.a, 0x80, 0x10), 0);
    ASSERT_EQ(claim(p.b, 0x80, 0x20), 153);
    EXPECT_EQ(send(p.b, record(0xFEF1, 6, 0x80, 0xFF, {1})), 153);
    // Also a message that would need a transfer: the lost address is what is wrong with it.
    EXPECT_EQ(send(p.b, record(0xFEF1, 6, 0x80, 0xFF, Bytes(9, 1))), 153);
    EXPECT_EQ(send(p.b, record(0xFEF1, 6, 0x81, 0xFF, {2})), 0);
    EXPECT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {3})), 0);
    // Behind the claim messages, only the message that was taken went over the bus.
    Bytes first = next_message(p.a);
    while (first.size() >= 2 && first[1] == 0xEE) first = next_message(p.a);
    EXPECT_EQ(first, received(0xFEF1, 6, 0x81, 0xFF, {2}));

    // Released, the address is one the client no longer claims.
    ASSERT_EQ(command(31, p.b, {0x80}), 0);
    EXPECT_EQ(send(p.b, record(0xFEF1, 6, 0x80, 0xFF, {4})), 0);
}

TEST_F(J1939ClientTest, SendChecksAnswerTheirCodes) {
    Connected a(virtual_device, "J1939", 16);  // room for one 14-byte record with its prefix
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    EXPECT_EQ(send(a, Bytes(5, 0)), 141);
    EXPECT_EQ(send(a, Bytes(1792, 0)), 141);
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) full = send(a, record(0xFEF1, 6, 0x80, 0xFF, Bytes(8, 1))) == 137;
    EXPECT_TRUE(full);
    // The transmit thread drains the buffer; sends are taken again.
    EXPECT_TRUE(ost_test::eventually([&] { return send(a, record(0xFEF1, 6, 0x80, 0xFF)) == 0; }, 5s));
}

TEST_F(J1939ClientTest, TransmitRetriesAFullDriverBufferAndLosesTheDeviceOnAHardwareError) {
    Pair p;
    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_TXBUFOFL, 3), 0);
    ASSERT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {1})), 0);
    EXPECT_EQ(next_message(p.b), received(0xFEF1, 6, 0x80, 0xFF, {1}));

    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_HARDWARE, 1), 0);
    ASSERT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {2})), 0);
    EXPECT_TRUE(ost_test::eventually([&] { return send(p.a, record(0xFEF1, 6, 0x80, 0xFF)) == 142; }, 5s));
    EXPECT_EQ(read_message(p.a, false).result, -142);
}

// Whatever status the driver answers a single frame with (also those that the stack uses
// for its own refusals), the client treats it as a failure of the device.
TEST_F(J1939ClientTest, EveryDriverFailureOfASingleFrameLosesTheDevice) {
    for (const std::int32_t status : {obERR_PARAM, obERR_INVHANDLE, obERR_HARDWARE}) {
        SCOPED_TRACE(status);
        Pair p;
        ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, status, 1), 0);
        ASSERT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {2})), 0);
        EXPECT_TRUE(ost_test::eventually([&] { return send(p.a, record(0xFEF1, 6, 0x80, 0xFF)) == 142; }, 5s));
        EXPECT_EQ(read_message(p.a, false).result, -142);
        obsim_clear_injections();
    }
}

TEST_F(J1939ClientTest, AMessageTheStackRefusesIsLostAloneAndTheClientGoesOn) {
    Pair p;
    // A broadcast of more than 8 bytes before any address is claimed: the transfer cannot
    // start, the message is dropped, and the client keeps working.
    Bytes add{1, 0, 0x10, 0x27, 20, 0};  // every 10 s
    const Bytes long_record = record(0xFECA, 6, 0x80, 0xFF, Bytes(14, 3));
    add.insert(add.end(), long_record.begin(), long_record.end());
    const auto size = static_cast<std::int16_t>(add.size());
    ASSERT_EQ(RP1210_SendCommand(22, p.a, reinterpret_cast<char*>(add.data()), size), 0);
    ASSERT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {4})), 0);
    EXPECT_EQ(next_message(p.b), received(0xFEF1, 6, 0x80, 0xFF, {4}));
    EXPECT_EQ(send(p.a, record(0xFEF1, 6, 0x80, 0xFF, {5})), 0);
    EXPECT_EQ(next_message(p.b), received(0xFEF1, 6, 0x80, 0xFF, {5}));
}

// A broadcast that the stack refuses on every pass (a transfer before any address is
// claimed, due every millisecond) comes round at most once per 10 ms pause of the transmit
// thread: it never makes the thread spin, and the messages behind it still leave.
TEST_F(J1939ClientTest, ABroadcastTheStackKeepsRefusingDoesNotSpin) {
    Pair p;
    ClientRecords records("ostrel32::j1939_client");
    Bytes add{1, 0, 1, 0, 20, 0};  // every millisecond
    const Bytes long_record = record(0xFECA, 6, 0x80, 0xFF, Bytes(14, 3));
    add.insert(add.end(), long_record.begin(), long_record.end());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RP1210_SendCommand(22, p.a, reinterpret_cast<char*>(add.data()), static_cast<std::int16_t>(add.size())),
              0);
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(send(p.a, record(0xFEF1, 6, 0x81, 0xFF, {i})), 0);
        EXPECT_EQ(next_message(p.b), received(0xFEF1, 6, 0x81, 0xFF, {i}));
    }
    Bytes clear{3, 0};
    ASSERT_EQ(RP1210_SendCommand(22, p.a, reinterpret_cast<char*>(clear.data()), 2), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::size_t refusals = 0;
    for (const auto& seen : records.take()) {
        if (seen.message.rfind("Failed to write message", 0) == 0) ++refusals;
    }
    EXPECT_GE(refusals, 1u);
    // One refusal per pause, and one more that may have been under way at the clear.
    EXPECT_LE(refusals, static_cast<std::size_t>(elapsed / 10ms) + 2) << "in " << (elapsed / 1ms) << " ms";
}

TEST_F(J1939ClientTest, DisconnectEndsABlockedRead) {
    const std::int16_t a = connect(virtual_device, "J1939");
    ASSERT_TRUE(is_client_id(a)) << a;
    std::atomic<bool> reading{false};
    std::atomic<int> result{1};
    std::thread reader([&] {
        reading = true;
        result = read_message(a).result;  // no time-out: only the disconnect ends it
    });
    ASSERT_TRUE(ost_test::eventually([&] { return reading.load(); }, 5s));
    EXPECT_EQ(RP1210_ClientDisconnect(a), 0);
    reader.join();
    EXPECT_EQ(result.load(), -148);
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 148);
}

// The client's threads wait without a time limit while nothing is due; the disconnect
// itself must end them, also where nothing else would: a channel that cannot take its
// device off the bus (the device cannot open its channel again) keeps its event queue, and
// a detection on a quiet bus never reports an outcome.
TEST_F(J1939ClientTest, DisconnectEndsTheClientsThreadsWhereNothingElseWould) {
    struct Case {
        const char* name;
        std::int16_t device;
        const char* protocol;
        bool device_cannot_reopen;
    };
    for (const Case& c : {Case{"channel that cannot go off the bus", virtual_device, "J1939", true},
                          Case{"detection on a quiet bus", physical_device, "J1939:BAUD=AUTO", false}}) {
        SCOPED_TRACE(c.name);
        ClientRecords records("ostrel32::j1939_client");
        const std::int16_t a = connect(c.device, c.protocol);
        ASSERT_TRUE(is_client_id(a)) << a;
        // Taken off the bus, the device opens its channel again without bus-on: refused
        // twice, it stays away for longer than the channel waits for it.
        if (c.device_cannot_reopen) {
            ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, -1, -1, obERR_HARDWARE, 2), 0);
        }
        auto disconnected = std::async(std::launch::async, [a] { return RP1210_ClientDisconnect(a); });
        ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(disconnected.get(), 0);
        obsim_clear_injections();
        const auto seen = records.take();
        const bool close_failed = std::any_of(seen.begin(), seen.end(), [](const ClientRecords::Seen& r) {
            return r.message.rfind("Failed to close J1939 channel", 0) == 0;
        });
        EXPECT_EQ(close_failed, c.device_cannot_reopen);
    }
}

TEST_F(J1939ClientTest, DeviceResetDisconnectsTheClientAndFindsTheChannelFree) {
    const std::int16_t a = connect(virtual_device, "J1939");
    ASSERT_TRUE(is_client_id(a)) << a;
    EXPECT_EQ(command(0, a), 0);
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 148);
    EXPECT_EQ(RP1210_ClientDisconnect(a), 148);
    EXPECT_EQ(obsim_open_handle_count(), 0);
}

TEST_F(J1939ClientTest, ConnectRefusalsAnswerTheirCodes) {
    Connected first(physical_device, "J1939");
    ASSERT_TRUE(is_client_id(first.id())) << first.id();
    EXPECT_EQ(connect(physical_device, "J1939:BAUD=500"), 457);
    Connected same_rate(physical_device, "J1939:BAUD=250");
    EXPECT_TRUE(is_client_id(same_rate.id())) << same_rate.id();
    EXPECT_EQ(connect(physical_device, "J1939:CHANNEL=3"), 134);
    EXPECT_EQ(connect(physical_device, "J1939:TSEG1=5,TSEG2=2,SJW=1,SAMPLETIMES=1"), 143);
    // A device that cannot be opened leaves nothing behind.
    ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, -1, -1, -31, 1), 0);
    EXPECT_EQ(connect(virtual_device, "J1939"), 455);
    obsim_clear_injections();
    Connected after(virtual_device, "J1939");
    EXPECT_TRUE(is_client_id(after.id())) << after.id();
}

TEST_F(J1939ClientTest, AutomaticBitRateOpensTheChannelOnceTheRateIsFound) {
    const can_test::TrafficAt500k traffic(0x18FEF133, 0x4);  // extended, PGN FEF1 from 33

    Connected a(physical_device, "J1939:BAUD=AUTO");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    // The first candidate, 250 kbit/s, is listened to for 133 ms: no channel yet.
    EXPECT_EQ(send(a, record(0xFEF1, 6, 0x80, 0xFF)), 151);
    EXPECT_EQ(read_message(a, false).result, -151);
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, record(0xFEF1, 6, 0x80, 0xFF)) == 0; }, 10s));
    limit_reads(a);
    ASSERT_EQ(command(3, a), 0);
    EXPECT_EQ(next_message(a), received(0xFEF1, 6, 0x33, 0xFF, {0x5A}));
    EXPECT_EQ(connect(physical_device, "J1939:BAUD=250"), 457);
}

// Reads `count` numbered records (NumberedFramesAt500k) from `client` and tells the first
// record out of turn or the first read that answered anything but a record.
std::string numbered_records_in_turn(std::int16_t client, std::uint32_t count) {
    for (std::uint32_t expected = 0; expected < count; ++expected) {
        const can_test::Read r = read_message(client);
        if (r.result <= 4) return fmt::format("client {}: read answered {} where {} was due", client, r.result, expected);
        const std::uint32_t got = can_test::record_number(r.record);
        if (got != expected) return fmt::format("client {}: record {} where {} was due", client, got, expected);
    }
    return {};
}

TEST_F(J1939ClientTest, AutomaticBitRateOnAChannelInUseHereTakesItsRateAndNobodyLosesAFrame) {
    for (const char* automatic : {"CAN:BAUD=AUTO", "J1939:BAUD=AUTO"}) {
        SCOPED_TRACE(automatic);
        // Room for every frame: a reader that lags behind loses nothing.
        Connected can(physical_device, "CAN:BAUD=500", 0, 65536);
        Connected j1939(physical_device, "J1939:BAUD=500", 0, 65536);
        for (std::int16_t c : {can.id(), j1939.id()}) {
            ASSERT_TRUE(is_client_id(c)) << c;
            limit_reads(c);
            ASSERT_EQ(command(3, c), 0);
        }
        constexpr std::uint32_t count = 400;
        can_test::NumberedFramesAt500k frames(0x18FEF133, 0x4, count, 1ms);  // PGN FEF1 from 33
        ASSERT_TRUE(ost_test::eventually([&] { return frames.written() >= 50; }, 10s));
        // The channel runs at 500 kbit/s: the connect ends with the rate taken, and neither
        // the new client nor the others wait for a channel that is theirs already.
        Connected joined(physical_device, automatic);
        ASSERT_TRUE(is_client_id(joined.id())) << joined.id();
        EXPECT_NE(read_message(joined, false).result, -151);
        EXPECT_EQ(command(3, joined), 0);
        frames.join();
        EXPECT_EQ(numbered_records_in_turn(can, count), "");
        EXPECT_EQ(numbered_records_in_turn(j1939, count), "");
        EXPECT_EQ(read_message(can, false).result, 0);
        EXPECT_EQ(read_message(j1939, false).result, 0);
        EXPECT_EQ(connection_speed(joined).text, "500000");
    }
}

// Another application holds the channel at 250 kbit/s while this process's bus for it is
// still set to 500 kbit/s (its client lost the channel when the interface was unplugged,
// and the other application took it first when it came back). An automatic bit rate that
// joined this process's bus would open with the wrong timing and wait for ever: the
// connect is refused as a timing conflict instead.
TEST_F(J1939ClientTest, AutomaticBitRateIsRefusedWhereTheBusOfThisProcessRunsAtAnotherRateThanTheChannel) {
    constexpr char plugged_in[] = R"({"ean": "20-00000-01234-5", "serial": 12345, "channels": 2})";
    Connected here(physical_device, "CAN:BAUD=500");
    ASSERT_TRUE(is_client_id(here.id())) << here.id();

    // The other application's handle, with the channel's bit rate. The client here looks
    // for its channel again only after its retry delay (a second): the handle opened at
    // once after the interface is back is first, unless the machine stalled that long.
    obHandle other = -1;
    for (int attempt = 0; attempt < 5 && other < 0; ++attempt) {
        ASSERT_EQ(obsim_remove_interface(0), 0);
        ASSERT_GE(obsim_add_interface(plugged_in), 0);
        const std::optional<std::int32_t> channel = ost_test::NumberedPeer::channel_with_serial(12345);
        ASSERT_TRUE(channel);
        other = obOpenChannel(*channel, obOPEN_REQUIRE_INIT_ACCESS);
        ASSERT_TRUE(other >= 0 || other == obERR_NO_ACCESS) << other;
    }
    ASSERT_GE(other, 0);
    ASSERT_EQ(obSetBusParams(other, 250000, 13, 2, 1, 1, 0), obOK);
    ASSERT_EQ(obBusOn(other), obOK);

    struct Case {
        const char* protocol;
        std::int16_t code;
    };
    for (const Case c : {Case{"CAN:BAUD=AUTO", 454}, Case{"J1939:BAUD=AUTO", 457}}) {
        SCOPED_TRACE(c.protocol);
        Connected joined(physical_device, c.protocol);
        EXPECT_EQ(joined.id(), c.code);
    }
    EXPECT_EQ(obClose(other), obOK);
}

}  // namespace
}  // namespace ostrel32
