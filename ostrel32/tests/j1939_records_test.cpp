// The J1939 record formats and filters, without threads.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "j1939/j1939_records.hpp"

namespace ostrel32 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ostj1939lib::J1939Message;

J1939Message message(std::uint32_t pgn, std::uint8_t priority, std::uint8_t source, std::uint8_t destination,
                     std::optional<Bytes> data, std::optional<std::uint64_t> timestamp = std::nullopt) {
    J1939Message m;
    m.timestamp = timestamp;
    m.header.pgn = pgn;
    m.header.priority = priority;
    m.header.source_address = source;
    m.header.destination_address = destination;
    m.data = std::move(data);
    return m;
}

TEST(J1939SendRecordTest, DecodesHeaderAndData) {
    struct Case {
        const char* name;
        Bytes record;
        std::optional<J1939Message> expected;
    };
    const Case cases[] = {
        {"priority 3 to the global address whatever byte 5 says", {0xF1, 0xFE, 0x00, 0x83, 0x80, 0x22, 1, 2},
         message(0xFEF1, 3, 0x80, 255, Bytes{1, 2})},
        {"bits 3-6 of how/priority ignored", {0x00, 0xEF, 0x01, 0x7E, 0x10, 0x20, 9},
         message(0x1EF00, 6, 0x10, 0x20, Bytes{9})},
        {"six bytes: a message without data", {0x00, 0xEA, 0x00, 6, 0x01, 0x02},
         message(0xEA00, 6, 1, 2, std::nullopt)},
        {"too short", {0x00, 0xEA, 0x00, 6, 0x01}, std::nullopt},
        {"more data than a transfer carries", Bytes(1792, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_j1939_send_record(c.record), c.expected) << c.name;
    }
    EXPECT_TRUE(decode_j1939_send_record(Bytes(1791, 0)).has_value());
}

TEST(J1939ReceiveRecordTest, WritesTimeStampEchoByteAndBroadcastTransferBit) {
    struct Case {
        const char* name;
        J1939Message message;
        bool echo_byte;
        std::uint8_t echo_value;
        Bytes expected;
    };
    const Case cases[] = {
        {"time stamp in ms, most significant byte first, low 32 bits",
         message(0xFEF1, 6, 0x80, 255, Bytes{0xAA}, 0x1'0000'0001ull * 1000 + 999), false, 0,
         {0x00, 0x00, 0x00, 0x01, 0xF1, 0xFE, 0x00, 6, 0x80, 255, 0xAA}},
        {"no time stamp gives 0; echo byte 1", message(0xEF00, 3, 1, 2, std::nullopt), true, 1,
         {0, 0, 0, 0, 1, 0x00, 0xEF, 0x00, 3, 1, 2}},
        {"eight bytes to 255: no broadcast-transfer bit", message(0xFEF1, 7, 1, 255, Bytes(8, 0x11)), true, 0,
         {0, 0, 0, 0, 0, 0xF1, 0xFE, 0x00, 7, 1, 255, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, j1939_receive_record_max> out{};
        const std::size_t n = write_j1939_rx_record(c.message, c.echo_byte, c.echo_value, out);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.expected) << c.name;
    }

    // A broadcast transfer: destination 255 and more than 8 bytes sets bit 7.
    std::array<std::uint8_t, j1939_receive_record_max> out{};
    ASSERT_EQ(write_j1939_rx_record(message(0xFECA, 6, 1, 255, Bytes(20, 0)), false, 0, out), 30u);
    EXPECT_EQ(out[7], 0x86);
    ASSERT_EQ(write_j1939_rx_record(message(0xEF00, 6, 1, 2, Bytes(20, 0)), false, 0, out), 30u);
    EXPECT_EQ(out[7], 0x06);

    // 2048 bytes fit exactly; one more is refused.
    EXPECT_EQ(write_j1939_rx_record(message(0xEF00, 6, 1, 2, Bytes(2038, 0)), false, 0, out), 2048u);
    EXPECT_EQ(write_j1939_rx_record(message(0xEF00, 6, 1, 2, Bytes(2038, 0)), true, 0, out), 0u);
}

TEST(J1939FilterTest, EntriesSelectTheirTestsAndTheTypeDecides) {
    const J1939Message from_80 = message(0xFEF1, 6, 0x80, 255, Bytes{1});
    const J1939Message from_81 = message(0xFEF1, 6, 0x81, 255, Bytes{1});
    const J1939Message claim = message(0xEE00, 6, 0x80, 255, Bytes{1});
    const J1939Message to_22 = message(0xEF00, 6, 0x80, 0x22, Bytes{1});

    struct Case {
        const char* name;
        Bytes entries;
        bool inclusive;
        std::array<bool, 4> passed;  // from_80, from_81, claim, to_22
    };
    const Case cases[] = {
        {"PGN 0xEE00", {0x01, 0x00, 0xEE, 0x00, 6, 0, 0}, true, {false, false, true, false}},
        {"PGN 0xEE00, exclusive", {0x01, 0x00, 0xEE, 0x00, 6, 0, 0}, false, {true, true, false, true}},
        {"source 0x80", {0x04, 0, 0, 0, 0, 0x80, 0}, true, {true, false, true, true}},
        {"destination 0x22", {0x08, 0, 0, 0, 0, 0, 0x22}, true, {false, false, false, true}},
        {"PGN and source", {0x05, 0xF1, 0xFE, 0x00, 0, 0x81, 0}, true, {false, true, false, false}},
        {"priority only matches everything", {0x02, 0, 0, 0, 3, 0, 0}, true, {true, true, true, true}},
        {"no entries, inclusive: nothing", {}, true, {false, false, false, false}},
        {"no entries, exclusive: everything", {}, false, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        FilterState<J1939Filter> filters;
        filters.inclusive = c.inclusive;
        ASSERT_TRUE(parse_j1939_filters(filters, c.entries)) << c.name;
        EXPECT_EQ(filters.mode, FilterMode::UseFilters);
        const std::array<bool, 4> passed{passes(filters, from_80), passes(filters, from_81), passes(filters, claim),
                                         passes(filters, to_22)};
        EXPECT_EQ(passed, c.passed) << c.name;
    }

    FilterState<J1939Filter> fresh;
    EXPECT_FALSE(passes(fresh, from_80));  // a client starts discarding everything
    fresh.mode = FilterMode::PassAll;
    EXPECT_TRUE(passes(fresh, from_80));
}

TEST(J1939FilterTest, ARefusedCommandKeepsTheEarlierEntriesAndMode) {
    FilterState<J1939Filter> filters;
    filters.mode = FilterMode::PassAll;
    const Bytes good{0x04, 0, 0, 0, 0, 0x80, 0};
    const Bytes bad_pgn{0x01, 0x00, 0x00, 0x04, 0, 0, 0};  // 19 bits of PGN
    Bytes two = good;
    two.insert(two.end(), bad_pgn.begin(), bad_pgn.end());
    EXPECT_FALSE(parse_j1939_filters(filters, two));
    EXPECT_FALSE(parse_j1939_filters(filters, Bytes(8, 0)));
    EXPECT_TRUE(filters.entries.empty());
    EXPECT_EQ(filters.mode, FilterMode::PassAll);

    // Entries accumulate over commands.
    ASSERT_TRUE(parse_j1939_filters(filters, good));
    ASSERT_TRUE(parse_j1939_filters(filters, Bytes{0x01, 0x00, 0xEE, 0x03, 0, 0, 0}));
    ASSERT_EQ(filters.entries.size(), 2u);
    EXPECT_EQ(filters.entries[1].pgn, 0x3EE00u);
    EXPECT_FALSE(parse_j1939_filters(filters, two));
    EXPECT_EQ(filters.entries.size(), 2u);
    EXPECT_EQ(filters.mode, FilterMode::UseFilters);
}

}  // namespace
}  // namespace ostrel32
