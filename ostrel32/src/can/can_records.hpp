#pragma once
// The two RP1210 record formats of the CAN protocol and the message filters of a CAN
// client, as plain functions without threads.
//
// Send record (application -> library), big-endian: type (0 standard, 1 extended),
// identifier (2 or 4 bytes), 0 to 8 data bytes.
// Receive record (library -> application), big-endian: time stamp in milliseconds (4
// bytes), echo byte (only with echo on), type, identifier (2 or 4 bytes), data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ostbus/can_message.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

inline constexpr std::size_t can_receive_record_max = 32;
inline constexpr std::uint32_t max_standard_id = 0x7FF;
inline constexpr std::uint32_t max_extended_id = 0x1FFFFFFF;

enum class FilterMode : std::uint8_t { DiscardAll = 0, PassAll = 1, UseFilters = 2 };

// One CAN filter entry; `header` is stored already ANDed with `mask`.
struct CanFilter {
    std::uint32_t mask = 0;
    std::uint32_t header = 0;
    bool extended = false;  // applies to 29-bit frames, else to 11-bit frames
};

template <typename Entry>
struct FilterState {
    std::vector<Entry> entries;  // in the order they were added
    bool inclusive = true;       // true: a matching message passes; false: it is discarded
    FilterMode mode = FilterMode::DiscardAll;
};

// Whether `frame` passes the client's filters.
bool passes(const FilterState<CanFilter>& filters, const ostbus::CanMessage& frame);

// Appends the 9-byte entries of a filter command (kind 0 standard or 1 extended, mask,
// header; big-endian) and switches to UseFilters. False, with `filters` unchanged, when
// the length is not a multiple of 9 or an entry is invalid.
bool parse_can_filters(FilterState<CanFilter>& filters, std::span<const std::uint8_t> data);

// The checks RP1210_SendMessage makes on a CAN send record: 159 for no bytes, a type other
// than 0 or 1, or an identifier out of range for its type; 141 for a length that does not
// fit the type (header plus 0 to 8 data bytes).
ost::Status check_send_record(std::span<const std::uint8_t> record);

// The frame a send record stands for; none when the record is not a valid send record.
std::optional<ostbus::CanMessage> decode_send_record(std::span<const std::uint8_t> record);

// The length of the receive record of `frame` (echo byte included when `echo` is true).
std::size_t receive_record_length(const ostbus::CanMessage& frame, bool echo);

// Writes the receive record of `frame` into `out` (at least receive_record_length bytes)
// and answers its length. The time stamp is the frame's microsecond time in whole
// milliseconds, its low 32 bits.
std::size_t build_receive_record(const ostbus::CanMessage& frame, bool echo, std::span<std::uint8_t> out);

}  // namespace ostrel32
