#pragma once
// The two RP1210 record formats of the J1939 protocol and the message filters of a J1939
// client, as plain functions without threads.
//
// Send record (application -> library): PGN (3 bytes, least significant first),
// how/priority (bits 0-2 priority, bit 7 send to the global address), source address,
// destination address, 0 to 1785 data bytes.
// Receive record (library -> application): time stamp in milliseconds (4 bytes, most
// significant first), echo byte (only with echo on, and in every echo record), PGN (3
// bytes, least significant first), how/priority (bit 7: arrived as a broadcast
// transfer), source address, destination address, data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "can/can_records.hpp"
#include "ostj1939lib/j1939_types.hpp"

namespace ostrel32 {

inline constexpr std::size_t j1939_send_header = 6;
inline constexpr std::size_t j1939_send_source = 4;  // offset of the source address
inline constexpr std::size_t j1939_send_record_max = j1939_send_header + ostj1939lib::max_message_size;  // 1791
// Without a claimed address (or when the application packetizes): one frame's worth.
inline constexpr std::size_t j1939_single_frame_record_max = j1939_send_header + 8;  // 14
inline constexpr std::size_t j1939_receive_record_max = 2048;

// One J1939 filter entry; `flags` selects the tests: 0x01 PGN, 0x04 source address,
// 0x08 destination address (0x02, priority, selects none).
struct J1939Filter {
    std::uint8_t flags = 0;
    std::uint32_t pgn = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
};

// Whether `message` passes the client's filters.
bool passes(const FilterState<J1939Filter>& filters, const ostj1939lib::J1939Message& message);

// Appends the 7-byte entries of a filter command (flags, PGN least significant byte
// first, priority, source, destination) and switches to UseFilters. False, with
// `filters` unchanged, when the length is not a multiple of 7 or an entry's PGN has more
// than 18 bits.
bool parse_j1939_filters(FilterState<J1939Filter>& filters, std::span<const std::uint8_t> data);

// The message a send record stands for, without time stamp; none for fewer than 6 bytes
// or more data than a message can carry.
std::optional<ostj1939lib::J1939Message> decode_j1939_send_record(std::span<const std::uint8_t> record);

// Writes the receive record of `message` into `out` (j1939_receive_record_max bytes) and
// answers its length; 0, with an error record, when the record would be longer.
std::size_t write_j1939_rx_record(const ostj1939lib::J1939Message& message, bool with_echo_byte,
                                  std::uint8_t echo_value, std::span<std::uint8_t, j1939_receive_record_max> out);

}  // namespace ostrel32
