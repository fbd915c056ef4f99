// What the driver reports reaches the applications, as they see the built library: frames
// the driver dropped under load, and an interface that is unplugged and plugged in again.
// A peer node on another interface of the same bus talks to the clients through the
// simulated driver directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library_suite.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "rp1210_app.hpp"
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

std::uint32_t big_endian(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A node on the peer interface, at 250 kbit/s, that writes numbered frames and reads
// what the clients send.
class Peer {
public:
    Peer() {
        std::int32_t count = 0;
        EXPECT_EQ(obEnumHardwareEx(&count), obOK);
        for (std::int32_t channel = 0; channel < count; ++channel) {
            std::uint64_t serial = 0;
            if (obGetChannelData(channel, obCHANNELDATA_CARD_SERIAL_NO, &serial, sizeof serial) == obOK &&
                serial == 777) {
                handle_ = obOpenChannel(channel, 0);
            }
        }
        EXPECT_GE(handle_, 0);
        EXPECT_EQ(obSetBusParams(handle_, 250000, 13, 2, 1, 1, 0), obOK);
        EXPECT_EQ(obBusOn(handle_), obOK);
    }
    ~Peer() { obClose(handle_); }

    // The frame J1939 reads as PGN 0xFF00 from source address 0x20, numbered `sequence`.
    void write_numbered(std::uint32_t sequence) {
        std::uint8_t data[8] = {};
        for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
        obStatus status = obOK;
        while ((status = obWrite(handle_, 0x18FF0020, data, 8, obMSG_EXT)) == obERR_TXBUFOFL) {
            std::this_thread::yield();
        }
        EXPECT_EQ(status, obOK);
    }

    // Whether every frame written has left this node's transmit queue, delivered.
    bool all_sent() const {
        std::uint32_t status = 0;
        return obReadStatus(handle_, &status) == obOK && (status & obSTAT_TX_PENDING) == 0;
    }

    // The frames received so far with identifier `id`: the number in their first 4 bytes.
    const std::vector<std::uint32_t>& numbers_of(std::uint32_t id) {
        std::uint32_t got_id = 0, dlc = 0, flags = 0, time = 0;
        std::uint8_t data[64] = {};
        while (obRead(handle_, &got_id, data, &dlc, &flags, &time) == obOK) {
            if (flags & (obMSG_TXACK | obMSG_ERROR_FRAME)) continue;
            if (got_id == id && dlc >= 4) received_[id].push_back(big_endian(data));
        }
        return received_[id];
    }

private:
    obHandle handle_ = -1;
    std::map<std::uint32_t, std::vector<std::uint32_t>> received_;
};

// What one reader of numbered records saw: every gap in the numbers must be reported
// (139) in its place, between the last record before it and the first after it, and
// no report may stand where no record is missing.
struct NumberedReading {
    std::size_t number_offset = 0;  // where the number starts in a record
    std::optional<std::uint32_t> last;
    std::size_t records = 0;
    std::optional<std::size_t> records_before_first_gap;
    std::size_t gaps = 0;
    std::size_t reports = 0;
    std::size_t reports_since_last_record = 0;
    std::size_t uncovered_gaps = 0;
    std::size_t misplaced_reports = 0;
    std::size_t out_of_order = 0;
    std::vector<std::int16_t> other_results;

    // Reads the records that are there.
    void read_from(const ost_test::Rp1210App& app, std::int16_t client) {
        for (;;) {
            std::int16_t result = 0;
            const Bytes record = app.read(client, false, &result);
            if (result == 0) return;
            if (result == -139) {
                ++reports;
                ++reports_since_last_record;
                continue;
            }
            if (result < 0) {
                other_results.push_back(result);
                return;
            }
            if (record.size() < number_offset + 4) continue;
            const std::uint32_t number = big_endian(record.data() + number_offset);
            if (last && number <= *last) ++out_of_order;
            const bool gap = last && number > *last + 1;
            if (gap) {
                ++gaps;
                if (reports_since_last_record == 0) ++uncovered_gaps;
                if (!records_before_first_gap) records_before_first_gap = records;
            } else {
                misplaced_reports += reports_since_last_record;
            }
            reports_since_last_record = 0;
            ++records;
            last = number;
        }
    }
};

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
    Peer peer;

    // The clients' read threads fall behind: for a while the driver hands them nothing,
    // and what comes meanwhile overflows the driver's receive queues.
    constexpr std::uint32_t before = 100, flood = 3000;
    std::uint32_t number = 0;
    for (; number < before; ++number) peer.write_numbered(number);
    // Both kinds of read: a reader may be in the middle of a batch when the hold starts.
    ASSERT_EQ(obsim_inject(OBSIM_READ_WAIT, -1, -1, obERR_NOMSG, 1'000'000'000), 0);
    ASSERT_EQ(obsim_inject(OBSIM_READ, -1, -1, obERR_NOMSG, 1'000'000'000), 0);
    for (; number < before + flood; ++number) peer.write_numbered(number);
    // The whole flood reaches the clients' driver queues while their reads are held.
    ASSERT_TRUE(ost_test::eventually([&] { return peer.all_sent(); }, 30s));
    ASSERT_EQ(obsim_clear_injections(), 0);

    // The driver marks a loss on the next frame it keeps: frames keep coming until both
    // clients have read past the flood. CAN record: time stamp, type, 4-byte identifier,
    // data. J1939 record: time stamp, PGN, how/priority, source, destination, data.
    NumberedReading can_reading{9};
    NumberedReading j1939_reading{10};
    const auto past_the_flood = [&](const NumberedReading& r) {
        return !r.other_results.empty() || (r.last && *r.last >= before + flood);
    };
    EXPECT_TRUE(ost_test::eventually([&] {
        peer.write_numbered(number++);
        can_reading.read_from(app(), can);
        j1939_reading.read_from(app(), j1939);
        return past_the_flood(can_reading) && past_the_flood(j1939_reading);
    }, 30s));
    for (const NumberedReading* reading : {&can_reading, &j1939_reading}) {
        SCOPED_TRACE(reading == &can_reading ? "CAN client" : "J1939 client");
        EXPECT_TRUE(reading->other_results.empty());
        EXPECT_GE(reading->gaps, 1u) << "the driver dropped frames";
        EXPECT_EQ(reading->uncovered_gaps, 0u);
        EXPECT_EQ(reading->misplaced_reports, 0u);
        EXPECT_EQ(reading->out_of_order, 0u);
        // One report for each loss (the last perhaps read before its record came).
        EXPECT_GE(reading->reports, reading->gaps);
        EXPECT_LE(reading->reports, reading->gaps + 1);
        // The records queued before the loss are read, none dropped with the report.
        EXPECT_GT(reading->records_before_first_gap.value_or(0), before);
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
    Peer peer;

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
