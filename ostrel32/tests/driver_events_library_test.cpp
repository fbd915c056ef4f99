// What the driver reports reaches the applications, as they see the built library: frames
// the driver dropped under load, and an interface that is unplugged and plugged in again.
// A peer node on another interface of the same bus talks to the clients through the
// simulated driver directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library_suite.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "rp1210_app.hpp"
#include "test_support/numbered_frames.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = ost_test::Rp1210App::Bytes;

constexpr char interface_under_test[] =
    R"({"description": "Under test", "ean": "20-00000-01234-5", "serial": 12345, "channels": 2, "buses": [0, 0]})";

// The interface under test (device 1) and a peer interface with serial number 777, on one
// bus, with or without the frames' time on the wire.
std::string world(bool wire_timing) {
    return std::string(R"({"interfaces": [)") + interface_under_test +
           R"(, {"description": "Peer", "ean": "20-00000-07777-1", "serial": 777, "channels": 1, "buses": [0]}],
              "buses": [{"wire_timing": )" +
           (wire_timing ? "true" : "false") + "}]}";
}

// The driver's channel of the peer interface.
std::int32_t peer_channel() { return ost_test::NumberedPeer::channel_with_serial(777).value_or(-1); }

// Reads the records of `client` that are there into `reading`: a CAN record holds the
// number at offset 9 (time stamp, type, 4-byte identifier, data), a J1939 record at offset
// 10 (time stamp, PGN, how/priority, source, destination, data). Answers the first result
// that is neither a record nor a loss (139), if any.
std::optional<std::int16_t> read_numbered(const ost_test::Rp1210App& app, std::int16_t client,
                                          std::size_t number_offset, ost_test::NumberedReading& reading) {
    for (;;) {
        std::int16_t result = 0;
        const Bytes record = app.read(client, false, &result);
        if (result == 0) return std::nullopt;
        if (result == -139) {
            reading.loss();
            continue;
        }
        if (result < 0) return result;
        if (record.size() >= number_offset + 4) reading.record(ost_test::big_endian_u32(record.data() + number_offset));
    }
}

class DriverEventsTest : public ost_test::LoadedLibrarySuite {
protected:
    static void SetUpTestSuite() { load_library(ost_test::simulated_vendor_file); }
    void TearDown() override { obsim_clear_injections(); }

};

TEST_F(DriverEventsTest, FramesTheDriverDroppedAreReportedToEveryReaderWhereTheyWereLost) {
    ASSERT_EQ(obsim_reset(world(false).c_str()), 0);
    // Receive buffers large enough for everything: only the driver drops frames here.
    const std::int16_t can = app().connect(1, "CAN", 0, 1 << 20);
    const std::int16_t j1939 = app().connect(1, "J1939", 0, 1 << 20);
    ASSERT_PRED1(ost_test::is_client_id, can);
    ASSERT_PRED1(ost_test::is_client_id, j1939);
    ASSERT_EQ(app().command(3, can), 0);
    ASSERT_EQ(app().command(3, j1939), 0);
    ost_test::NumberedPeer peer(peer_channel());

    // The clients' read threads fall behind, and the driver drops what overflows their
    // queues meanwhile.
    constexpr std::uint32_t before = 100;
    const std::uint32_t after_flood = ost_test::flood_held_readers(peer, before, 3000);
    std::uint32_t number = after_flood;

    // Frames keep coming until both clients have read past the flood.
    ost_test::NumberedReading can_reading, j1939_reading;
    std::optional<std::int16_t> can_failure, j1939_failure;
    EXPECT_TRUE(ost_test::eventually([&] {
        peer.write_numbered(number++);
        if (!can_failure) can_failure = read_numbered(app(), can, 9, can_reading);
        if (!j1939_failure) j1939_failure = read_numbered(app(), j1939, 10, j1939_reading);
        return (can_failure || can_reading.reached(after_flood)) &&
               (j1939_failure || j1939_reading.reached(after_flood));
    }, 30s));
    EXPECT_EQ(can_failure, std::nullopt);
    EXPECT_EQ(j1939_failure, std::nullopt);
    {
        SCOPED_TRACE("CAN client");
        can_reading.expect_every_gap_told_once(before);
    }
    {
        SCOPED_TRACE("J1939 client");
        j1939_reading.expect_every_gap_told_once(before);
    }
    EXPECT_EQ(app().disconnect(can), 0);
    EXPECT_EQ(app().disconnect(j1939), 0);
}

TEST_F(DriverEventsTest, UnpluggedInterfaceLosesEveryClientForGoodAndNoAcceptedMessageVanishesUntold) {
    ASSERT_EQ(obsim_reset(world(true).c_str()), 0);
    const std::int16_t sender = app().connect(1, "CAN");
    const std::int16_t reader = app().connect(1, "CAN:CHANNEL=2");
    const std::int16_t j1939 = app().connect(1, "J1939:CHANNEL=2");
    ASSERT_PRED1(ost_test::is_client_id, sender);
    ASSERT_PRED1(ost_test::is_client_id, reader);
    ASSERT_PRED1(ost_test::is_client_id, j1939);
    ASSERT_EQ(app().command(3, reader), 0);
    ASSERT_EQ(app().command(215, reader, {0, 0}), 0);  // reads block without limit
    ost_test::NumberedPeer peer(peer_channel());

    // The sender queues numbered messages as fast as they are taken; the reader waits for
    // records without limit.
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> accepted{0};
    std::atomic<std::int16_t> sender_result{0};
    std::thread sending([&] {
        for (std::uint32_t n = 0; !stop.load();) {
            const std::int16_t result = app().send(
                sender, {0x01, 0x00, 0x00, 0x01, 0x00, static_cast<std::uint8_t>(n >> 24),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n)});
            if (result == 0) {
                accepted = ++n;
            } else if (result == 137) {
                std::this_thread::sleep_for(1ms);  // transmit buffer full: the bus is slower
            } else {
                sender_result = result;
                return;
            }
        }
    });
    std::atomic<std::int16_t> reader_result{0};
    std::thread reading([&] {
        for (;;) {
            std::int16_t result = 0;
            app().read(reader, true, &result);
            if (result < 0 && result != -139) {
                reader_result = result;
                return;
            }
        }
    });

    ASSERT_TRUE(ost_test::eventually([&] { return peer.numbers_of(0x100).size() >= 50; }));
    ASSERT_EQ(obsim_remove_interface(0), 0);

    // Every client of the interface learns it: the sender, the reader waiting for a record,
    // and the J1939 client that neither sends nor receives.
    EXPECT_TRUE(ost_test::eventually([&] { return sender_result.load() != 0; }));
    EXPECT_TRUE(ost_test::eventually([&] { return reader_result.load() != 0; }));
    stop = true;
    sending.join();
    if (reader_result.load() == 0) app().disconnect(reader);  // a reader left waiting ends here
    reading.join();
    EXPECT_EQ(sender_result.load(), 142);
    EXPECT_EQ(reader_result.load(), -142);
    std::int16_t j1939_result = 0;
    EXPECT_TRUE(ost_test::eventually([&] {
        app().read(j1939, false, &j1939_result);
        return j1939_result != 0;
    }));
    EXPECT_EQ(j1939_result, -142);

    // Plugged in again: a new connect works, the lost clients stay lost.
    ASSERT_GE(obsim_add_interface(interface_under_test), 0);
    const std::int16_t fresh = app().connect(1, "CAN");
    ASSERT_PRED1(ost_test::is_client_id, fresh);
    ASSERT_EQ(app().send(fresh, {0x01, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 42}), 0);
    EXPECT_TRUE(ost_test::eventually([&] { return !peer.numbers_of(0x200).empty(); }));
    EXPECT_EQ(app().send(sender, {0x01, 0x00, 0x00, 0x01, 0x00, 1}), 142);
    std::int16_t result = 0;
    app().read(reader, false, &result);
    EXPECT_EQ(result, -142);
    app().read(j1939, false, &result);
    EXPECT_EQ(result, -142);

    // What reached the peer came in order, each message once, and only messages that
    // were accepted; the rest the sender was told about.
    const std::vector<std::uint32_t>& delivered = peer.numbers_of(0x100);
    for (std::size_t i = 1; i < delivered.size(); ++i) EXPECT_GT(delivered[i], delivered[i - 1]) << i;
    if (!delivered.empty()) {
        EXPECT_LT(delivered.back(), accepted.load());
    }

    for (const std::int16_t client : {sender, reader, j1939, fresh}) EXPECT_EQ(app().disconnect(client), 0) << client;
}

}  // namespace
