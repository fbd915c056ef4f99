/*
 * Builds the frames a remote node would send and runs a manager on them without threads or real
 * time. A test passes a frame to the manager through tp(), then drains what the manager posted
 * with commands(), frames() or events(). Time stands still until advance() is called, so deadlines
 * can be compared exactly with at() or now(). The byte builders fill in TP.CM and TP.DT payloads,
 * and expect_frame checks one posted answer. Draining removes what it returns, so each check sees
 * only what came after the previous one.
 */
#pragma once
// A transport-protocol manager wired to real command and event queues, with a clock that
// the test moves by hand; the shared log capture.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/tp.hpp"
#include "ostj1939lib/tp_session.hpp"
#include "platform/log.hpp"
#include "test_support/capture_log.hpp"

namespace tp_test {

using namespace ostj1939lib;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using ost_test::CaptureLog;

// The target of the transport protocol's records.
inline constexpr std::string_view tp_target = "ostj1939lib::tp";

// A frame as the receive dispatch hands it over.
inline J1939Message frame(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, Bytes data,
                          std::optional<std::uint64_t> timestamp = std::nullopt) {
    // The data optional is engaged even for an empty vector; a test that needs a message without
    // data has to reset it afterwards.
    J1939Message message;
    message.timestamp = timestamp;
    message.header.pgn = pgn;
    message.header.priority = 7;
    message.header.source_address = source;
    message.header.destination_address = destination;
    message.data = std::move(data);
    return message;
}

inline J1939Message dt(std::uint8_t source, std::uint8_t destination, Bytes data,
                       std::optional<std::uint64_t> timestamp = std::nullopt) {
    return frame(pgn_tp_dt, source, destination, std::move(data), timestamp);
}

inline J1939Message cm(std::uint8_t source, std::uint8_t destination, Bytes data,
                       std::optional<std::uint64_t> timestamp = std::nullopt) {
    return frame(pgn_tp_cm, source, destination, std::move(data), timestamp);
}

// The TP.DT of packet n of `message` (7 bytes from (n-1)*7, padded with 0xFF).
inline Bytes packet_bytes(const Bytes& message, std::uint8_t n) {
    // Packet 2 of a 9-byte message covers offsets 7 to 13, of which 7 and 8 exist, giving {2,
    // m[7], m[8]} and five 0xFF.
    Bytes bytes(8, 0xFF);
    bytes[0] = n;
    for (std::size_t i = 0; i < 7; ++i) {
        // Packet 0 is allowed: the unsigned product wraps to 4294967289, far beyond the message,
        // so the result is sequence 0 followed by padding only.
        const std::size_t at = (n - 1u) * 7u + i;
        if (at < message.size()) bytes[1 + i] = message[at];
    }
    return bytes;
}

inline Bytes counting_bytes(std::size_t size) {
    Bytes bytes(size);
    // Gives 1, 8, 15 and so on. As 7 and 256 share no factor, a value repeats only after 256
    // bytes, so a misplaced packet shows up in a comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// TP.CM frames as a peer sends them.
inline Bytes rts_bytes(std::uint16_t size, std::uint8_t total, std::uint8_t per_cts, std::uint32_t pgn = 0xFEF1) {
    // Size and PGN go out low byte first: 1786 becomes 0xFA 0x06 and PGN 0xFEF1 becomes 0xF1 0xFE
    // 0x00.
    return {0x10, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), total, per_cts,
            static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16)};
}
inline Bytes bam_bytes(std::uint16_t size, std::uint8_t total, std::uint32_t pgn = 0xFEF1) {
    return {0x20, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), total, 0xFF,
            static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16)};
}
inline Bytes cts_bytes(std::uint8_t packets, std::uint8_t next, std::uint32_t pgn = 0xFEF1) {
    // The count comes before the first sequence number: cts_bytes(2, 5) asks for two packets
    // starting at number 5.
    return {0x11, packets, next, 0xFF, 0xFF, static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16)};
}
inline Bytes abort_bytes(std::uint8_t reason, std::uint8_t role, std::uint32_t pgn = 0xFEF1) {
    // The tests expect role 1 in Aborts posted by the receiving side, and send role 0 when the
    // peer gives up as sender.
    return {0xFF, reason, role, 0xFF, 0xFF, static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16)};
}
inline Bytes eom_bytes(std::uint16_t size, std::uint8_t total, std::uint32_t pgn = 0xFEF1) {
    return {0x13, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), total, 0xFF,
            static_cast<std::uint8_t>(pgn), static_cast<std::uint8_t>(pgn >> 8), static_cast<std::uint8_t>(pgn >> 16)};
}

class Fixture {
public:
    // The manager must not be null, since the body uses it at once.
    explicit Fixture(std::unique_ptr<TpManager> manager = std::make_unique<TpManager>()) : tp_(std::move(manager)) {
        auto [command_sender, command_receiver] = make_queue<TxCommand>();
        auto [event_sender, event_receiver] = make_queue<ChannelEvent>();
        commands_.emplace(std::move(command_receiver));
        events_.emplace(std::move(event_receiver));
        tp_->set_senders(std::move(command_sender), std::move(event_sender));
        // The lambda captures this, so the fixture has to stay at the address where it was
        // constructed.
        tp_->set_clock([this] { return now_; });
    }

    TpManager& tp() { return *tp_; }
    Instant now() const { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }
    // Counts from the start, not from now: after advance(10ms), a 750 ms timeout falls at
    // at(760ms).
    Instant at(std::chrono::milliseconds offset) const { return start_ + offset; }

    // Everything posted to the transmit thread since the last call.
    std::vector<TxCommand> commands() {
        std::vector<TxCommand> out;
        for (;;) {
            auto got = commands_->try_receive();
            // An empty queue and an ended one both stop the loop; command_queue_ended() tells them
            // apart.
            if (!got.item) break;
            out.push_back(std::move(*got.item));
        }
        return out;
    }
    // Only the frames posted since the last call (schedules dropped).
    std::vector<TxSend> frames() {
        std::vector<TxSend> out;
        // Drains the whole command queue, so timeout schedules are lost to later calls. Use
        // commands() where a schedule matters.
        for (auto& command : commands()) {
            if (auto* send = std::get_if<TxSend>(&command)) out.push_back(std::move(*send));
        }
        return out;
    }
    std::vector<ChannelEvent> events() {
        std::vector<ChannelEvent> out;
        for (;;) {
            auto got = events_->try_receive();
            if (!got.item) break;
            out.push_back(std::move(*got.item));
        }
        return out;
    }
    // Uses the same call that takes items, so a command still waiting would be removed and lost
    // here.
    bool command_queue_ended() { return commands_->try_receive().status == ReceiveStatus::Ended; }
    bool event_queue_ended() { return events_->try_receive().status == ReceiveStatus::Ended; }

private:
    // Must be declared before now_, which is initialised from it.
    Instant start_ = std::chrono::seconds(1000);
    Instant now_ = start_;
    std::unique_ptr<TpManager> tp_;
    std::optional<CommandReceiver> commands_;
    std::optional<EventReceiver> events_;
};

// One posted frame, checked field by field.
inline void expect_frame(const TxSend& sent, std::uint32_t pgn, std::uint8_t source, std::uint8_t destination,
                         const Bytes& data, Instant not_before) {
    EXPECT_EQ(sent.message.header.pgn, pgn);
    EXPECT_EQ(sent.message.header.priority, 7);
    EXPECT_EQ(sent.message.header.source_address, source);
    EXPECT_EQ(sent.message.header.destination_address, destination);
    EXPECT_EQ(sent.message.data, std::optional<Bytes>(data));
    // Protocol frames carry tag 0, and not_before is compared exactly, so a test also states when
    // the frame may leave.
    EXPECT_EQ(sent.tx_tag, std::optional<std::uint32_t>(0u));
    EXPECT_EQ(sent.not_before, not_before);
}

}  // namespace tp_test
