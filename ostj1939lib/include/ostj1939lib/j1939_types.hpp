#pragma once
// The records that the parts of the J1939 stack exchange: errors, message headers and
// messages, the events a channel reports to its reader, the commands of a channel's
// transmit thread, and the rules for building and splitting 29-bit identifiers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostj1939lib/j1939_api.hpp"
#include "platform/result.hpp"

namespace ostj1939lib {

// Every fallible operation of the stack fails with a code and a text; the printed form
// of an error is its text alone.
using J1939Error = ost::Error;
template <typename T>
using J1939Result = ost::Result<T, J1939Error>;
using J1939Status = ost::Result<void, J1939Error>;

namespace error_code {
inline constexpr std::int32_t invalid_argument = -1;    // invalid argument or refused request
inline constexpr std::int32_t device_timeout = -7;      // the CAN device did not reach a state in time
inline constexpr std::int32_t address_list_full = -9;   // no free claim entry
inline constexpr std::int32_t wrong_state = -10;        // channel not open, already open, ...
}  // namespace error_code

// An instant of the system-wide monotonic clock (shared by all processes of the
// computer), as time since the clock's start.
using Instant = std::chrono::nanoseconds;
Instant monotonic_now();

inline constexpr std::uint8_t global_address = 255;
inline constexpr std::uint8_t null_address = 254;
inline constexpr std::size_t max_message_size = 1785;

inline constexpr std::uint32_t pgn_request = 0xEA00;
inline constexpr std::uint32_t pgn_tp_dt = 0xEB00;
inline constexpr std::uint32_t pgn_tp_cm = 0xEC00;
inline constexpr std::uint32_t pgn_address_claimed = 0xEE00;

// Addressing of one message: the record of the C interface, which starts zeroed in C++
// and compares its four fields (not the padding).
using J1939Header = ::J1939Header;

struct J1939Message {
    // The driver's time stamp of the frame that completed the message, in microseconds;
    // absent on messages built for sending.
    std::optional<std::uint64_t> timestamp;
    J1939Header header;
    // 0..1785 bytes; absent on a message written with length 0 (read as empty).
    std::optional<std::vector<std::uint8_t>> data;

    std::size_t size() const { return data ? data->size() : 0; }
    friend bool operator==(const J1939Message&, const J1939Message&) = default;
};

enum class AddressClaimState : std::uint8_t {
    Unclaimed = 0,    // free shared entry; never reported
    ClaimSent = 1,    // Address Claimed sent, waiting for the deadline
    Claimed = 2,      // the address is held
    CannotClaim = 3,  // lost to another node; stays until released
};
std::string_view state_name(AddressClaimState state);

// What a channel reports to its reader.
enum class ChannelEventKind : std::uint8_t {
    Received = 0,
    ReceiveError = 1,
    Transmitted = 2,
    TransmitFailed = 3,
    AddressClaimChanged = 4,
    FramesLost = 5,  // the driver dropped frames here, before the events that follow
};

struct ChannelEvent {
    ChannelEventKind kind = ChannelEventKind::Received;
    J1939Message message;        // Received, ReceiveError, Transmitted, TransmitFailed
    std::uint32_t tx_tag = 0;    // Transmitted, TransmitFailed
    std::uint8_t address = 0;    // AddressClaimChanged
    AddressClaimState state = AddressClaimState::Unclaimed;  // AddressClaimChanged
    // ReceiveError without a frame: this many events were dropped here, the channel's
    // event queue being full.
    std::uint64_t lost = 0;

    static ChannelEvent received(J1939Message message) { return {ChannelEventKind::Received, std::move(message)}; }
    static ChannelEvent receive_error(J1939Message message) {
        return {ChannelEventKind::ReceiveError, std::move(message)};
    }
    static ChannelEvent transmitted(std::uint32_t tag, J1939Message message) {
        return {ChannelEventKind::Transmitted, std::move(message), tag};
    }
    static ChannelEvent transmit_failed(std::uint32_t tag, J1939Message message) {
        return {ChannelEventKind::TransmitFailed, std::move(message), tag};
    }
    static ChannelEvent events_lost(std::uint64_t count) {
        ChannelEvent event{ChannelEventKind::ReceiveError};
        event.lost = count;
        return event;
    }
    static ChannelEvent frames_lost() { return {ChannelEventKind::FramesLost}; }
    static ChannelEvent address_claim_changed(std::uint8_t address, AddressClaimState state) {
        return {ChannelEventKind::AddressClaimChanged, {}, 0, address, state};
    }
    friend bool operator==(const ChannelEvent&, const ChannelEvent&) = default;
};

// The input of a channel's transmit thread.
struct TxSend {
    J1939Message message;
    std::optional<std::uint32_t> tx_tag;
    Instant not_before{};
    friend bool operator==(const TxSend&, const TxSend&) = default;
};
struct TxEvent {
    std::uint8_t address = 0;
    AddressClaimState state = AddressClaimState::Unclaimed;
    bool protector = false;
    bool forward = false;
    friend bool operator==(const TxEvent&, const TxEvent&) = default;
};
struct TxScheduleTimeout {
    Instant deadline{};
    friend bool operator==(const TxScheduleTimeout&, const TxScheduleTimeout&) = default;
};
struct TxTpScheduleTimeout {
    Instant deadline{};
    friend bool operator==(const TxTpScheduleTimeout&, const TxTpScheduleTimeout&) = default;
};
// The device closed its driver handle: the frames written before it are given up.
struct TxHandleClosed {
    friend bool operator==(const TxHandleClosed&, const TxHandleClosed&) = default;
};
using TxCommand = std::variant<TxSend, TxEvent, TxScheduleTimeout, TxTpScheduleTimeout, TxHandleClosed>;

// One written frame whose driver transmit acknowledgement has not come back yet.
// Tag absent: nobody waits for it; tag 0: a transport-protocol frame whose
// acknowledgement paces the next packet; any other tag: reported as Transmitted.
struct PendingTx {
    std::uint32_t can_id = 0;
    std::optional<std::uint32_t> tx_tag;
};

// The 29-bit identifier of a header (priority, PDU1 or PDU2 group, source). Frames are
// written with the extended-identifier flag only.
std::uint32_t build_can_id(const J1939Header& header);
// The header of a received identifier; PDU2 groups get destination 255.
J1939Header split_can_id(std::uint32_t can_id);

// Equal in every channel and process that uses the same CAN channel: FNV-1a over the
// channel text followed by one byte 0xFF.
std::uint32_t bus_key(std::string_view channel_text);

// 32-bit FNV-1a, used for bus keys and claim delays.
std::uint32_t fnv1a(const std::uint8_t* bytes, std::size_t size, std::uint32_t hash = 2166136261u);

}  // namespace ostj1939lib
