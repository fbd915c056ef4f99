/*
 * Builds the transport-protocol frames that sessions put on the bus. The control-frame builders
 * arrange their values into the leading bytes and hand them to tp_cm, which adds the common header
 * and the PGN, while TpSession::packet_data cuts one data frame out of the session's message.
 * packet_data reads next_packet and changes nothing, so the caller has to advance that number
 * itself. Nothing is sent from here: each frame is returned to the caller.
 */
#include "ostj1939lib/tp_session.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace ostj1939lib {
namespace {

constexpr std::string_view session_log_target = "ostj1939lib::tp";
constexpr std::uint8_t tp_priority = 7;

// The PGN fills the last three bytes, lowest first: 0xFEE5 goes out as E5 FE 00. With the control
// byte and b1 to b4 this makes the fixed eight bytes.
J1939Message tp_cm(std::uint8_t source, std::uint8_t destination, std::uint8_t control, std::uint8_t b1,
                   std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::uint32_t pgn) {
    J1939Message frame;
    frame.header.pgn = pgn_tp_cm;
    frame.header.priority = tp_priority;
    frame.header.source_address = source;
    frame.header.destination_address = destination;
    frame.data = std::vector<std::uint8_t>{control,
                                           b1,
                                           b2,
                                           b3,
                                           b4,
                                           static_cast<std::uint8_t>(pgn & 0xFF),
                                           static_cast<std::uint8_t>((pgn >> 8) & 0xFF),
                                           static_cast<std::uint8_t>((pgn >> 16) & 0xFF)};
    return frame;
}

// A message size travels low byte first: 1785 is 0x06F9, so low gives F9 and high gives 06.
std::uint8_t low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t high(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

}  // namespace

std::string_view state_name(TpSessionState state) {
    switch (state) {
        case TpSessionState::Idle: return "Idle";
        case TpSessionState::WaitingForCts: return "WaitingForCts";
        case TpSessionState::SendingData: return "SendingData";
        case TpSessionState::WaitingForEom: return "WaitingForEom";
        case TpSessionState::ReceivingData: return "ReceivingData";
    }
    return "Unknown";
}

// Packet n carries the message bytes from (n - 1) * 7 on. For 20 bytes, packet 3 starts at 14 and
// copies min(7, 6) = 6 bytes, so its last byte keeps the 0xFF filling.
std::optional<J1939Message> TpSession::packet_data() const {
    const std::size_t size = message.size();
    const std::uint32_t total = total_packets();
    const std::uint32_t n = next_packet;
    if (n > total) {
        logging::warn(session_log_target, "Packet number larger than total packets {}, {}", n, total);
        return std::nullopt;
    }
    // Signed arithmetic lets packet number 0 show up as start -7 and be refused below; unsigned,
    // it would wrap to a huge offset.
    const std::int64_t start = (static_cast<std::int64_t>(n) - 1) * 7;
    if (start < 0 || static_cast<std::size_t>(start) >= size) {
        logging::warn(session_log_target, "Start index {} out of bounds for message size {}", start, size);
        return std::nullopt;
    }
    J1939Message frame;
    frame.header.pgn = pgn_tp_dt;
    frame.header.priority = tp_priority;
    frame.header.source_address = message.header.source_address;
    frame.header.destination_address = message.header.destination_address;
    std::vector<std::uint8_t> bytes(8, 0xFF);
    bytes[0] = static_cast<std::uint8_t>(n);
    const std::size_t count = std::min<std::size_t>(7, size - static_cast<std::size_t>(start));
    std::copy_n(message.data->begin() + start, count, bytes.begin() + 1);
    frame.data = std::move(bytes);
    return frame;
}

J1939Message tp_rts_message(std::uint8_t source, std::uint8_t destination, std::uint16_t size,
                            std::uint8_t total_packets, std::uint8_t max_per_cts, std::uint32_t pgn) {
    return tp_cm(source, destination, tp_rts, low(size), high(size), total_packets, max_per_cts, pgn);
}

J1939Message tp_bam_message(std::uint8_t source, std::uint16_t size, std::uint8_t total_packets, std::uint32_t pgn) {
    // A broadcast has no receiver that grants packets, so the byte that holds the limit per CTS in
    // an RTS is 0xFF here.
    return tp_cm(source, global_address, tp_bam, low(size), high(size), total_packets, 0xFF, pgn);
}

J1939Message tp_cts_message(std::uint8_t source, std::uint8_t destination, std::uint8_t packets,
                            std::uint8_t next_packet, std::uint32_t pgn) {
    return tp_cm(source, destination, tp_cts, packets, next_packet, 0xFF, 0xFF, pgn);
}

J1939Message tp_eom_ack_message(std::uint8_t source, std::uint8_t destination, std::uint16_t size,
                                std::uint8_t total_packets, std::uint32_t pgn) {
    return tp_cm(source, destination, tp_eom_ack, low(size), high(size), total_packets, 0xFF, pgn);
}

J1939Message tp_abort_message(std::uint8_t source, std::uint8_t destination, std::uint8_t reason, std::uint8_t role,
                              std::uint32_t pgn) {
    return tp_cm(source, destination, tp_abort, reason, role, 0xFF, 0xFF, pgn);
}

}  // namespace ostj1939lib
