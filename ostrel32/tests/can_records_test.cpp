// The CAN record formats, the filters and the device key, without threads or devices.
#include "can/can_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "connect/device_key.hpp"

namespace ostrel32 {
namespace {

using ostbus::CanMessage;
using ostbus::CanMsgFlags;
using Bytes = std::vector<std::uint8_t>;

// Builds a driver message for the tests. `extended` picks EXT or STD, and `extra_flags` is ORed on
// top, so a caller can add TXACK without losing the frame kind.
CanMessage frame(std::uint32_t id, bool extended, Bytes data, std::uint32_t extra_flags = 0,
                 std::uint64_t timestamp_us = 0) {
    CanMessage m;
    m.id = id;
    m.data = std::move(data);
    // Taken from `m.data`, because the parameter `data` has already been moved from.
    m.dlc = static_cast<std::uint8_t>(m.data.size());
    m.flag = CanMsgFlags((extended ? CanMsgFlags::EXT : CanMsgFlags::STD) | extra_flags);
    m.timestamp = timestamp_us;
    return m;
}

// Encodes into an array of the greatest record size and returns only the bytes written. Each call
// also checks that the length predicted by receive_record_length matches what build_receive_record
// wrote.
Bytes record_of(const CanMessage& m, bool echo) {
    std::array<std::uint8_t, can_receive_record_max> out{};
    const std::size_t n = build_receive_record(m, echo, out);
    EXPECT_EQ(n, receive_record_length(m, echo));
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(DeviceKey, IsFnv1aOverTheChannelIdentity) {
    EXPECT_EQ(device_key({}), 0x761680AEu);
    ostbus::ChannelIdentity a{"", 0x2000000012345, 12345, 0};
    ostbus::ChannelIdentity b = a;
    // Only the channel differs, so two channels of one device must get different keys.
    b.channel = 1;
    EXPECT_NE(device_key(a), device_key(b));
    // A separately built identity with equal fields gives the same key: it depends on the values,
    // not on the object.
    EXPECT_EQ(device_key(a), device_key(ostbus::ChannelIdentity{"", 0x2000000012345, 12345, 0}));
}

TEST(CanSendRecord, ChecksTypeLengthAndIdentifierRange) {
    struct Case {
        Bytes record;
        std::int32_t code;  // 0: accepted
    };
    // A standard record is a type byte, two identifier bytes and up to 8 data bytes, 3 to 11 in
    // all, so the 12-byte case answers 141. An extended one needs at least 5. A wrong length
    // answers 141, while an empty record, an unknown type or an identifier out of range answers
    // 159.
    const Case cases[] = {
        {{0x00, 0x01, 0x23}, 0},
        {{0x00, 0x07, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {{0x01, 0x1F, 0xFF, 0xFF, 0xFF}, 0},
        {{}, 159},
        {{0x02, 0x01, 0x23}, 159},
        {{0x01, 0, 0, 1}, 141},
        {{0x00, 0x01}, 141},
        {{0x00, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 141},
        {{0x00, 0x08, 0x00}, 159},              // above 0x7FF
        {{0x01, 0x20, 0x00, 0x00, 0x00}, 159},  // above 0x1FFFFFFF
    };
    for (const Case& c : cases) {
        const auto checked = check_send_record(c.record);
        EXPECT_EQ(checked ? 0 : checked.error().code, c.code) << ::testing::PrintToString(c.record);
    }
}

// Identifiers are most significant byte first: 0x01, 0x23 gives 0x123. The bytes after the
// identifier become the data, and their count the dlc.
TEST(CanSendRecord, DecodesStandardAndExtendedFrames) {
    const auto standard = decode_send_record(Bytes{0x00, 0x01, 0x23});
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->id, 0x123u);
    EXPECT_TRUE(standard->data.empty());
    EXPECT_EQ(standard->flag, CanMsgFlags(CanMsgFlags::STD));

    const auto extended = decode_send_record(Bytes{0x01, 0x18, 0xFE, 0xF1, 0x00, 0xAA, 0xBB});
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->id, 0x18FEF100u);
    EXPECT_EQ(extended->data, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(extended->dlc, 2);
    EXPECT_EQ(extended->flag, CanMsgFlags(CanMsgFlags::EXT));

    // Decoding refuses an unknown type by itself, with no earlier call to check_send_record.
    EXPECT_FALSE(decode_send_record(Bytes{0x03, 0, 0}));
}

TEST(CanReceiveRecord, LaysOutTimeEchoTypeIdentifierAndData) {
    // 1,500,000 us is 1500 ms; the part below a millisecond is dropped.
    EXPECT_EQ(record_of(frame(0x123, false, {1, 2}, 0, 1'500'999), false),
              (Bytes{0x00, 0x00, 0x05, 0xDC, 0x00, 0x01, 0x23, 1, 2}));
    // With echo asked for, one more byte stands between the time and the type: the first 0x01 is
    // the echo of a TXACK frame, the second the extended type.
    EXPECT_EQ(record_of(frame(0x18FEF100, true, {9}, CanMsgFlags::TXACK, 1000), true),
              (Bytes{0, 0, 0, 1, 0x01, 0x01, 0x18, 0xFE, 0xF1, 0x00, 9}));
    // 4 time bytes, 1 type, 2 identifier and 8 data make 15; the echo byte makes 16.
    EXPECT_EQ(record_of(frame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}), false).size(), 15u);
    EXPECT_EQ(record_of(frame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}), true).size(), 16u);
}

TEST(CanReceiveRecord, MillisecondsWrapAtTwoToThe32) {
    // The microsecond time is 64 bits wide: past the driver's 32-bit microsecond wrap
    // (71.6 minutes) the milliseconds go on rising.
    const std::uint64_t past_driver_wrap = (std::uint64_t{1} << 32) + 5'000;  // us
    // 4,294,972,296 us is 4,294,972 ms, whose low byte is 0x3C. A time cut to 32 bits would leave
    // 5000 us and give 5.
    EXPECT_EQ(record_of(frame(1, false, {}, 0, past_driver_wrap), false)[3],
              static_cast<std::uint8_t>(past_driver_wrap / 1000));
    const std::uint64_t ms = (std::uint64_t{1} << 32) + 7;
    // Only the low 32 bits of the millisecond count fit the record, so 2^32 + 7 is written as 7.
    EXPECT_EQ(record_of(frame(1, false, {}, 0, ms * 1000), false), (Bytes{0, 0, 0, 7, 0, 0, 1}));
}

TEST(CanFilters, ModesAndInclusiveOrExclusiveEntries) {
    FilterState<CanFilter> filters;
    const auto std_frame = frame(0x123, false, {});
    // Same number as `std_frame`, so only the frame kind can tell the two apart.
    const auto ext_frame = frame(0x123, true, {});
    const auto other = frame(0x456, false, {});
    EXPECT_FALSE(passes(filters, std_frame));  // discard all at connect
    filters.mode = FilterMode::PassAll;
    EXPECT_TRUE(passes(filters, ext_frame));

    filters.mode = FilterMode::UseFilters;
    // Mask 0x7F0 ignores the low four bits: 0x123 becomes 0x120 and matches, 0x456 becomes 0x450
    // and does not.
    filters.entries.push_back(CanFilter{0x7F0, 0x120, false});
    EXPECT_TRUE(passes(filters, std_frame));
    EXPECT_FALSE(passes(filters, ext_frame));  // the entry is for 11-bit frames
    EXPECT_FALSE(passes(filters, other));
    // Exclusive use turns the answer round: a matching frame is held back and the others pass,
    // including the extended one that the entry cannot match.
    filters.inclusive = false;
    EXPECT_FALSE(passes(filters, std_frame));
    EXPECT_TRUE(passes(filters, ext_frame));
    EXPECT_TRUE(passes(filters, other));
}

TEST(CanFilters, ACommandAddsAllItsEntriesOrNone) {
    struct Case {
        const char* name;
        Bytes data;
        bool accepted;
        std::size_t entries_after;  // one entry was there before
    };
    // An entry is 9 bytes: the kind, a 4-byte mask and a 4-byte header, most significant byte
    // first. Two entries are 18 bytes and bring the list from 1 to 3.
    const Case cases[] = {
        {"two entries", {0, 0, 0, 0x07, 0xF0, 0, 0, 0x01, 0x2F, 1, 0x1F, 0xFF, 0xFF, 0xFF, 0x18, 0xFE, 0xF1, 0x00},
         true, 3},
        {"no entries", {}, true, 1},
        {"not whole entries", Bytes(10, 0), false, 1},
        {"good entry then kind 2", {0, 0, 0, 0x07, 0xFF, 0, 0, 0x01, 0x00, 2, 0, 0, 0, 0, 0, 0, 0, 0}, false, 1},
        {"good entry then an 11-bit mask of 0x800",
         {0, 0, 0, 0x07, 0xFF, 0, 0, 0x01, 0x00, 0, 0, 0, 0x08, 0x00, 0, 0, 0, 0}, false, 1},
        {"29-bit header beyond 29 bits", {1, 0, 0, 0, 0, 0x20, 0, 0, 0}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterState<CanFilter> filters;
        filters.entries.push_back(CanFilter{0x7FF, 0x100, false});
        // Starting from PassAll makes the switch to UseFilters visible, and shows that a refused
        // command leaves the mode alone as well as the list.
        filters.mode = FilterMode::PassAll;
        EXPECT_EQ(parse_can_filters(filters, c.data), c.accepted);
        EXPECT_EQ(filters.entries.size(), c.entries_after);
        EXPECT_EQ(filters.mode, c.accepted ? FilterMode::UseFilters : FilterMode::PassAll);
    }
    // The header is kept ANDed with its mask.
    FilterState<CanFilter> filters;
    // 0x12F AND 0x7F0 is 0x120.
    ASSERT_TRUE(parse_can_filters(filters, Bytes{0, 0, 0, 0x07, 0xF0, 0, 0, 0x01, 0x2F}));
    EXPECT_EQ(filters.entries.at(0).header, 0x120u);
}

TEST(CanFilters, NoEntriesPassNothingInclusiveAndEverythingExclusive) {
    FilterState<CanFilter> filters;
    // An empty command is accepted and selects UseFilters with an empty list. No frame can match,
    // so inclusive use passes none and exclusive use passes both kinds.
    ASSERT_TRUE(parse_can_filters(filters, Bytes{}));
    EXPECT_FALSE(passes(filters, frame(0x100, false, {})));
    filters.inclusive = false;
    EXPECT_TRUE(passes(filters, frame(0x100, false, {})));
    EXPECT_TRUE(passes(filters, frame(0x100, true, {})));
}

}  // namespace
}  // namespace ostrel32
