/*
 * Converts between RP1210 byte records and J1939 messages, and decides which messages a client's
 * filters let through. A filter command is parsed into the filter state, which is then tested
 * against a message's header. Nothing here locks or remembers anything between calls, so a caller
 * that shares filters between threads must hold its own lock around both parsing and testing.
 */
#include "j1939/j1939_records.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view log_target = "ostrel32::j1939_client";
constexpr std::size_t filter_entry_size = 7;
constexpr std::uint8_t filter_pgn = 0x01, filter_source = 0x04, filter_destination = 0x08;
constexpr std::uint8_t how_global = 0x80;

// Each test the flags select must hold. With flags 0x05 both PGN and source have to agree; with no
// test selected, every message matches.
bool matches(const J1939Filter& f, const ostj1939lib::J1939Header& h) {
    if ((f.flags & filter_pgn) && f.pgn != h.pgn) return false;
    if ((f.flags & filter_source) && f.source != h.source_address) return false;
    if ((f.flags & filter_destination) && f.destination != h.destination_address) return false;
    return true;
}

}  // namespace

bool passes(const FilterState<J1939Filter>& filters, const ostj1939lib::J1939Message& message) {
    switch (filters.mode) {
        case FilterMode::DiscardAll: return false;
        case FilterMode::PassAll: return true;
        case FilterMode::UseFilters: break;
    }
    const bool matched = std::any_of(filters.entries.begin(), filters.entries.end(),
                                     [&](const J1939Filter& f) { return matches(f, message.header); });
    // With no entries nothing matches, so an inclusive filter drops every message and an exclusive
    // one passes every message.
    return matched == filters.inclusive;
}

bool parse_j1939_filters(FilterState<J1939Filter>& filters, std::span<const std::uint8_t> data) {
    // Empty data gets through this test: it adds no entry but still switches the mode to
    // UseFilters.
    if (data.size() % filter_entry_size != 0) return false;
    // Gathered apart, so that a bad third entry does not leave the first two in force.
    std::vector<J1939Filter> added;
    for (std::size_t at = 0; at < data.size(); at += filter_entry_size) {
        const auto entry = data.subspan(at, filter_entry_size);
        if (entry[3] > 3) return false;  // more than 18 bits of PGN
        const std::uint32_t pgn =
            std::uint32_t{entry[1]} | (std::uint32_t{entry[2]} << 8) | (std::uint32_t{entry[3]} << 16);
        // Byte 4, the priority, is skipped. 05 F1 FE 00 00 21 FF gives flags 0x05, PGN 0xFEF1,
        // source 0x21 and destination 0xFF, which these flags do not test.
        added.push_back({entry[0], pgn, entry[5], entry[6]});
    }
    filters.entries.insert(filters.entries.end(), added.begin(), added.end());
    filters.mode = FilterMode::UseFilters;
    return true;
}

std::optional<ostj1939lib::J1939Message> decode_j1939_send_record(std::span<const std::uint8_t> record) {
    if (record.size() < j1939_send_header || record.size() > j1939_send_record_max) return std::nullopt;
    ostj1939lib::J1939Message message;
    message.header.pgn = std::uint32_t{record[0]} | (std::uint32_t{record[1]} << 8) | (std::uint32_t{record[2]} << 16);
    message.header.priority = record[3] & 7;
    message.header.source_address = record[4];
    // Bit 7 overrides the destination byte: a how byte of 0x86 means priority 6 to the global
    // address, whatever byte 5 holds.
    message.header.destination_address = (record[3] & how_global) ? ostj1939lib::global_address : record[5];
    if (record.size() > j1939_send_header) message.data.emplace(record.begin() + j1939_send_header, record.end());
    return message;
}

std::size_t write_j1939_rx_record(const ostj1939lib::J1939Message& message, bool with_echo_byte,
                                  std::uint8_t echo_value, std::span<std::uint8_t, j1939_receive_record_max> out) {
    const std::size_t data_size = message.size();
    // The 10 bytes are time stamp 4, PGN 3, how/priority 1 and addresses 2; 8 data bytes with an
    // echo byte make 19.
    const std::size_t required = data_size + (with_echo_byte ? 1 : 0) + 10;
    if (required > out.size()) {
        logging::error(log_target, "Buffer too small for J1939 Rx message: required {}, got {}", required, out.size());
        return 0;
    }
    // A message without a time stamp is written as 0. The cast keeps the low 32 bits, so the
    // milliseconds start again from 0 after about 49.7 days.
    const auto stamp = static_cast<std::uint32_t>(message.timestamp.value_or(0) / 1000);
    std::size_t at = 0;
    out[at++] = static_cast<std::uint8_t>(stamp >> 24);
    out[at++] = static_cast<std::uint8_t>(stamp >> 16);
    out[at++] = static_cast<std::uint8_t>(stamp >> 8);
    out[at++] = static_cast<std::uint8_t>(stamp);
    if (with_echo_byte) out[at++] = echo_value;
    const auto& h = message.header;
    out[at++] = static_cast<std::uint8_t>(h.pgn);
    out[at++] = static_cast<std::uint8_t>(h.pgn >> 8);
    out[at++] = static_cast<std::uint8_t>(h.pgn >> 16);
    // More than 8 bytes do not fit one frame, so such a message to the global address came as a
    // broadcast transfer.
    const bool broadcast_transfer = h.destination_address == ostj1939lib::global_address && data_size > 8;
    out[at++] = static_cast<std::uint8_t>((h.priority & 7) | (broadcast_transfer ? how_global : 0));
    out[at++] = h.source_address;
    out[at++] = h.destination_address;
    if (data_size > 0) {
        std::copy(message.data->begin(), message.data->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return at + data_size;
}

}  // namespace ostrel32
