/*
 * Translates between the byte records of an application and CAN frames, and decides which received
 * frames a client gets to see. For sending, check_send_record names the reason for a refusal and
 * decode_send_record builds the frame from an accepted record. For receiving, passes applies the
 * state that parse_can_filters built up, receive_record_length tells how much room a frame needs,
 * and build_receive_record fills it. Nothing here locks or keeps state, so a FilterState shared
 * between threads must be guarded by the caller.
 */
#include "can/can_records.hpp"

#include <algorithm>

#include "exports/result_codes.hpp"

namespace ostrel32 {
namespace {

using ostbus::CanMsgFlags;

// Type byte plus identifier: 1 + 2 bytes for a standard record, 1 + 4 for an extended one.
constexpr std::size_t standard_header = 3;
constexpr std::size_t extended_header = 5;
constexpr std::size_t max_classic_data = 8;

bool is_extended(const ostbus::CanMessage& frame) { return frame.flag.any(CanMsgFlags::EXT); }

// Reads without a length check, so the record must already hold its full header. Standard bytes 07
// DF give 0x7DF.
std::uint32_t identifier_of(std::span<const std::uint8_t> record, bool extended) {
    if (!extended) return (std::uint32_t{record[1]} << 8) | record[2];
    return (std::uint32_t{record[1]} << 24) | (std::uint32_t{record[2]} << 16) |
           (std::uint32_t{record[3]} << 8) | record[4];
}

}  // namespace

bool passes(const FilterState<CanFilter>& filters, const ostbus::CanMessage& frame) {
    switch (filters.mode) {
        case FilterMode::DiscardAll: return false;
        case FilterMode::PassAll: return true;
        case FilterMode::UseFilters: break;
    }
    const bool extended = is_extended(frame);
    const bool matches = std::any_of(filters.entries.begin(), filters.entries.end(), [&](const CanFilter& f) {
        // The frame type must agree as well, since the same number can be an 11-bit or a 29-bit
        // identifier. Mask 0x7F0 with header 0x120 matches 0x120 to 0x12F; mask 0 matches every
        // identifier of its type.
        return f.extended == extended && (frame.id & f.mask) == f.header;
    });
    // With no entries nothing matches, so an inclusive list blocks every frame and an exclusive
    // one passes every frame.
    return matches == filters.inclusive;
}

bool parse_can_filters(FilterState<CanFilter>& filters, std::span<const std::uint8_t> data) {
    constexpr std::size_t entry_size = 9;
    if (data.size() % entry_size != 0) return false;
    const auto be32 = [](std::span<const std::uint8_t> b) {
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    };
    // Entries are collected aside first, so an invalid one late in the block leaves the client's
    // filters untouched. An empty block is valid: it adds nothing but still switches to
    // UseFilters.
    std::vector<CanFilter> added;
    for (std::size_t at = 0; at < data.size(); at += entry_size) {
        const auto entry = data.subspan(at, entry_size);
        if (entry[0] > 1) return false;
        const bool extended = entry[0] == 1;
        const std::uint32_t mask = be32(entry.subspan(1, 4));
        const std::uint32_t header = be32(entry.subspan(5, 4));
        // Both limits are all ones in binary, so one comparison of the OR finds a stray high bit
        // in either value: mask 0x7FF with header 0x800 gives 0xFFF and is refused.
        if ((mask | header) > (extended ? max_extended_id : max_standard_id)) return false;
        // A header bit outside the mask could never match in passes, so it is cleared: mask 0x7F0
        // with header 0x123 is stored as 0x120.
        added.push_back(CanFilter{mask, header & mask, extended});
    }
    filters.entries.insert(filters.entries.end(), added.begin(), added.end());
    filters.mode = FilterMode::UseFilters;
    return true;
}

// The order matters: the type selects the header size, and the length must be proven before
// identifier_of reads the bytes. Valid lengths are 3 to 11 bytes for standard and 5 to 13 for
// extended.
ost::Status check_send_record(std::span<const std::uint8_t> record) {
    if (record.empty()) return ost::fail(code::message_not_sent, "Empty message");
    if (record[0] > 1) return ost::fail(code::message_not_sent, "Invalid message type");
    const bool extended = record[0] == 1;
    const std::size_t header = extended ? extended_header : standard_header;
    if (record.size() < header || record.size() > header + max_classic_data)
        return ost::fail(code::message_too_large, "Invalid message length");
    // An identifier the frame type cannot carry would only fail later, on the transmit
    // thread, and cost the client its device; refuse it here.
    if (identifier_of(record, extended) > (extended ? max_extended_id : max_standard_id))
        return ost::fail(code::message_not_sent, "Identifier out of range");
    return {};
}

// Checks type and length again because the reads below rely on them, but not the identifier's
// range; only check_send_record refuses that.
std::optional<ostbus::CanMessage> decode_send_record(std::span<const std::uint8_t> record) {
    if (record.empty() || record[0] > 1) return std::nullopt;
    const bool extended = record[0] == 1;
    const std::size_t header = extended ? extended_header : standard_header;
    if (record.size() < header || record.size() > header + max_classic_data) return std::nullopt;
    ostbus::CanMessage frame;
    frame.id = identifier_of(record, extended);
    frame.data.assign(record.begin() + static_cast<std::ptrdiff_t>(header), record.end());
    frame.dlc = static_cast<std::uint8_t>(frame.data.size());
    frame.flag = CanMsgFlags(extended ? CanMsgFlags::EXT : CanMsgFlags::STD);
    return frame;
}

// Must stay in step with build_receive_record. An extended frame with echo and 8 data bytes takes
// 4 + 1 + 1 + 4 + 8 = 18 bytes.
std::size_t receive_record_length(const ostbus::CanMessage& frame, bool echo) {
    return 4 + (echo ? 1 : 0) + 1 + (is_extended(frame) ? 4 : 2) + frame.data.size();
}

std::size_t build_receive_record(const ostbus::CanMessage& frame, bool echo, std::span<std::uint8_t> out) {
    std::size_t at = 0;
    // No bounds check: `out` has to be sized by receive_record_length with the same `echo` value.
    const auto put = [&](std::uint8_t byte) { out[at++] = byte; };
    // 1234567 microseconds become 1234 ms, written as 00 00 04 D2. The value wraps to 0 after
    // about 49.7 days.
    const auto ms = static_cast<std::uint32_t>(frame.timestamp / 1000);
    for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(ms >> shift));
    // 1 marks the acknowledgement of a sent frame, 0 a frame received from the bus.
    if (echo) put(frame.flag.any(CanMsgFlags::TXACK) ? 1 : 0);
    const bool extended = is_extended(frame);
    put(extended ? 1 : 0);
    for (int shift = extended ? 24 : 8; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(frame.id >> shift));
    for (const std::uint8_t byte : frame.data) put(byte);
    return at;
}

}  // namespace ostrel32
