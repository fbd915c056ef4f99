#pragma once
// The state of a TpManager, shared by its receive side (tp_receive.cpp), its send side
// (tp_send.cpp) and the common part (tp.cpp). Not used outside the transport protocol.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ostj1939lib/tp.hpp"
#include "ostj1939lib/tp_session.hpp"

namespace ostj1939lib {

inline constexpr std::string_view tp_log = "ostj1939lib::tp";

struct TpManager::Impl {
    struct Queued {
        J1939Message message;
        std::optional<std::uint32_t> tx_tag;
    };

    std::optional<CommandSender> tx_sender;
    std::optional<EventSender> event_sender;
    std::deque<Queued> tx_queue;
    std::map<std::uint8_t, bool> claimed;  // address -> protector
    std::map<SessionKey, TpSession> tx_sessions;
    std::map<SessionKey, TpSession> rx_sessions;
    std::uint32_t interpacket_ms = 50;
    std::uint32_t t1_ms = 750;
    std::uint32_t t2_ms = 1250;
    std::uint32_t t3_ms = 1250;
    std::uint32_t t4_ms = 1050;
    std::uint8_t max_packets_rts = 255;
    std::uint8_t max_packets_cts = 255;
    std::uint32_t bus_key = 0;
    std::int32_t channel_handle = 0;
    std::shared_ptr<SharedDataManager> shared;
    std::function<Instant()> clock = monotonic_now;

    Instant now() const { return clock(); }
    static Instant after(Instant from, std::uint32_t ms) { return from + std::chrono::milliseconds(ms); }

    // Transmit thread and event queue; a post without a queue, or to a queue whose
    // receiver has gone, is dropped.
    void post(TxCommand command);
    void schedule(Instant deadline) { post(TxTpScheduleTimeout{deadline}); }
    void queue_frame(J1939Message frame, std::uint32_t delay_ms);
    void deliver(ChannelEvent event);
    // Moves a session's deadline. A deadline earlier than the one it replaces is posted
    // to the transmit thread, which otherwise wakes only for the earlier-known instant.
    void set_deadline(TpSession& session, Instant deadline);

    // Receive side.
    void handle_rts(const J1939Message& frame);
    void handle_bam(const J1939Message& frame);
    void handle_dt(const J1939Message& frame);
    void handle_abort(const J1939Message& frame);
    void receive_timeouts(Instant now);

    // Send side.
    J1939Status send(J1939Message message, std::optional<std::uint32_t> tx_tag);
    void poll();
    bool take_owner_slot(const SessionKey& key);
    void release_owner_slot(std::uint8_t source, std::uint8_t destination);
    void start_session(Queued queued);
    void on_tx_ack(const J1939Message& frame);
    void handle_cts(const J1939Message& frame);
    void handle_eom_ack(const J1939Message& frame);
    void handle_tx_abort(const J1939Message& frame);
    void send_timeouts(Instant now);
    // Queues the TP.DT of next_packet and advances the window after it.
    void send_next_packet(TpSession& session, std::uint32_t delay_ms);
    void queue_window_packets(TpSession& session);
    void close_window(TpSession& session);
    // Ends a send session: frees its owner slot, reports the outcome for a tagged
    // message, and starts what waited behind it.
    void end_tx_session(const SessionKey& key, ChannelEventKind outcome, std::optional<std::uint64_t> timestamp);
    void abort_tx_session(const SessionKey& key, std::uint8_t reason, std::uint32_t pgn,
                          std::optional<std::uint64_t> timestamp);
    void close_all();
};

// The PGN field of a TP.CM frame (bytes 5..7).
inline std::uint32_t tp_cm_pgn(const std::vector<std::uint8_t>& data) {
    return static_cast<std::uint32_t>(data[5]) | (static_cast<std::uint32_t>(data[6]) << 8) |
           (static_cast<std::uint32_t>(data[7]) << 16);
}
inline std::uint16_t tp_cm_size(const std::vector<std::uint8_t>& data) {
    return static_cast<std::uint16_t>(data[1] | (data[2] << 8));
}

}  // namespace ostj1939lib
