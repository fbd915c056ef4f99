#pragma once
// One transport-protocol session (a message on its way in or out in packets of 7 bytes),
// its key, and the TP.CM and TP.DT frames that carry it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "ostj1939lib/j1939_types.hpp"

namespace ostj1939lib {

// Send sessions: (own source, destination). Receive sessions: (remote source, destination).
struct SessionKey {
    std::uint8_t src_addr = 0;
    std::uint8_t dest_addr = 0;
    friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

enum class TpSessionState : std::uint8_t {
    Idle = 0,
    WaitingForCts = 1,
    SendingData = 2,
    WaitingForEom = 3,
    ReceivingData = 4,
};
std::string_view state_name(TpSessionState state);

inline constexpr std::uint8_t tp_rts = 0x10;
inline constexpr std::uint8_t tp_cts = 0x11;
inline constexpr std::uint8_t tp_eom_ack = 0x13;
inline constexpr std::uint8_t tp_bam = 0x20;
inline constexpr std::uint8_t tp_abort = 0xFF;

namespace abort_reason {
inline constexpr std::uint8_t timeout = 3;
inline constexpr std::uint8_t cts_during_transfer = 4;
inline constexpr std::uint8_t retransmit_limit = 5;
inline constexpr std::uint8_t too_large = 9;
inline constexpr std::uint8_t other = 250;
}  // namespace abort_reason

// Abort role: 0 when the aborting node sends the data, 1 when it receives it.
inline constexpr std::uint8_t role_sender = 0;
inline constexpr std::uint8_t role_receiver = 1;

// Packets of 7 bytes needed for `size` bytes.
constexpr std::uint32_t tp_total_packets(std::size_t size) { return static_cast<std::uint32_t>((size + 6) / 7); }

struct TpSession {
    J1939Message message;
    std::optional<std::uint32_t> tx_tag;
    std::optional<Instant> deadline;
    bool is_bam = false;
    bool responder = false;
    TpSessionState state = TpSessionState::Idle;
    std::uint8_t next_packet = 1;
    std::uint8_t max_per_cts = 255;
    std::uint8_t window_left = 0;
    // RTS/CTS: packets of the current window queued but not acknowledged by the driver yet.
    std::uint8_t acks_pending = 0;
    std::uint8_t retransmissions = 0;

    std::uint32_t total_packets() const { return tp_total_packets(message.size()); }
    // The TP.DT frame for next_packet, or nothing (with a warning) when it lies outside
    // the message.
    std::optional<J1939Message> packet_data() const;
};

// TP.CM frames: priority 7, 8 data bytes, numbers least significant byte first.
J1939Message tp_rts_message(std::uint8_t source, std::uint8_t destination, std::uint16_t size,
                            std::uint8_t total_packets, std::uint8_t max_per_cts, std::uint32_t pgn);
J1939Message tp_bam_message(std::uint8_t source, std::uint16_t size, std::uint8_t total_packets, std::uint32_t pgn);
J1939Message tp_cts_message(std::uint8_t source, std::uint8_t destination, std::uint8_t packets,
                            std::uint8_t next_packet, std::uint32_t pgn);
J1939Message tp_eom_ack_message(std::uint8_t source, std::uint8_t destination, std::uint16_t size,
                                std::uint8_t total_packets, std::uint32_t pgn);
J1939Message tp_abort_message(std::uint8_t source, std::uint8_t destination, std::uint8_t reason, std::uint8_t role,
                              std::uint32_t pgn);

}  // namespace ostj1939lib

template <>
struct fmt::formatter<ostj1939lib::SessionKey> : fmt::formatter<fmt::string_view> {
    template <typename Context>
    auto format(const ostj1939lib::SessionKey& key, Context& ctx) const {
        return fmt::format_to(ctx.out(), "SessionKey {{ src_addr: {}, dest_addr: {} }}", key.src_addr, key.dest_addr);
    }
};
