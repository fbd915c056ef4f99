// Send sessions: the queue of messages waiting for their (source, destination) pair,
// the session-owner slots of the shared table, BAM and RTS/CTS transfers paced by the
// driver's transmit acknowledgements, and their ends.
#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/log.hpp"
#include "platform/system.hpp"
#include "tp_impl.hpp"

namespace ostj1939lib {
namespace {

constexpr std::chrono::milliseconds repoll{50};

bool slot_is_free(const TpSessionOwner& slot) {
    return slot.bus_key == 0 && slot.channel_handle == 0 && slot.source_address == null_address &&
           slot.destination_address == null_address;
}

}  // namespace

J1939Status TpManager::Impl::send(J1939Message message, std::optional<std::uint32_t> tx_tag) {
    if (!tx_sender) return ost::fail(error_code::wrong_state, "TP handler not initialized");
    if (claimed.empty()) return ost::fail(error_code::wrong_state, "Source address not set");
    if (!message.data || message.size() < 9 || message.size() > max_message_size) {
        return ost::fail(error_code::invalid_argument, "Invalid message size");
    }
    // A transfer goes out only from an address this channel holds.
    if (!claimed.contains(message.header.source_address)) {
        return ost::fail(error_code::invalid_argument, "Source address not claimed");
    }
    tx_queue.push_back({std::move(message), tx_tag});
    poll();
    return {};
}

void TpManager::Impl::poll() {
    bool retry = false;
    for (std::size_t count = tx_queue.size(); count > 0; --count) {
        Queued queued = std::move(tx_queue.front());
        tx_queue.pop_front();
        const SessionKey key{queued.message.header.source_address, queued.message.header.destination_address};
        if (tx_sessions.count(key) != 0) {
            // Started again by the poll that follows the end of that session.
            tx_queue.push_back(std::move(queued));
            continue;
        }
        if (!take_owner_slot(key)) {
            tx_queue.push_back(std::move(queued));
            retry = true;
            continue;
        }
        start_session(std::move(queued));
    }
    if (retry && tx_sender) schedule(now() + repoll);
}

bool TpManager::Impl::take_owner_slot(const SessionKey& key) {
    if (!shared) return true;
    const auto handle = static_cast<std::uint32_t>(channel_handle);
    return shared->with_table([&](SharedAddressTable& table) {
        reclaim_dead_tp_owners(table.tp_owners);
        TpSessionOwner* free_slot = nullptr;
        for (TpSessionOwner& slot : table.tp_owners) {
            if (slot_is_free(slot)) {
                if (free_slot == nullptr) free_slot = &slot;
                continue;
            }
            if (slot.bus_key == bus_key && slot.source_address == key.src_addr &&
                slot.destination_address == key.dest_addr) {
                // Another channel runs this pair; a slot of our own would be a leftover
                // that we may use again.
                return slot.channel_handle == handle;
            }
        }
        if (free_slot == nullptr) return false;
        // The owner first: a process killed between these stores leaves a slot that looks
        // free or one that names it, and is reclaimed once it has ended.
        free_slot->owner_process = platform::current_process_id();
        free_slot->owner_start_stamp = platform::current_process_start_stamp();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        free_slot->bus_key = bus_key;
        free_slot->channel_handle = handle;
        free_slot->source_address = key.src_addr;
        platform::store_pause_point("tp owner slot: half written");
        free_slot->destination_address = key.dest_addr;
        return true;
    });
}

void TpManager::Impl::release_owner_slot(std::uint8_t source, std::uint8_t destination) {
    if (!shared) return;
    const auto handle = static_cast<std::uint32_t>(channel_handle);
    shared->with_table([&](SharedAddressTable& table) {
        for (TpSessionOwner& slot : table.tp_owners) {
            if (slot.bus_key == bus_key && slot.channel_handle == handle && slot.source_address == source &&
                slot.destination_address == destination) {
                slot = TpSessionOwner{};
                return;
            }
        }
    });
}

void TpManager::Impl::start_session(Queued queued) {
    const SessionKey key{queued.message.header.source_address, queued.message.header.destination_address};
    TpSession session;
    session.message = std::move(queued.message);
    session.tx_tag = queued.tx_tag;
    session.is_bam = key.dest_addr == global_address;
    session.max_per_cts = max_packets_rts;
    const auto size = static_cast<std::uint16_t>(session.message.size());
    const auto total = static_cast<std::uint8_t>(session.total_packets());
    const std::uint32_t pgn = session.message.header.pgn;
    if (session.is_bam) {
        queue_frame(tp_bam_message(key.src_addr, size, total, pgn), 0);
        session.next_packet = 1;
        if (auto packet = session.packet_data()) queue_frame(std::move(*packet), interpacket_ms);
        session.state = TpSessionState::SendingData;
        session.next_packet = 2;
        session.window_left = static_cast<std::uint8_t>(total - 1);
        session.deadline = after(now(), t1_ms);
    } else {
        queue_frame(tp_rts_message(key.src_addr, key.dest_addr, size, total, max_packets_rts, pgn), 0);
        session.state = TpSessionState::WaitingForCts;
        session.next_packet = 1;
        session.window_left = 0;
        session.deadline = after(now(), t3_ms);
    }
    schedule(*session.deadline);
    tx_sessions.insert_or_assign(key, std::move(session));
}

namespace {
// Packets of one RTS/CTS window in the driver at a time, at most.
constexpr std::uint8_t window_packets_in_flight = 32;
}  // namespace

void TpManager::Impl::send_next_packet(TpSession& session, std::uint32_t delay_ms) {
    if (auto packet = session.packet_data()) queue_frame(std::move(*packet), delay_ms);
    --session.window_left;
    if (session.window_left > 0) {
        ++session.next_packet;
        set_deadline(session, after(now(), t2_ms));
        return;
    }
    if (session.is_bam) return;  // completes with the acknowledgement of this packet
    if (session.next_packet == session.total_packets()) {
        session.state = TpSessionState::WaitingForEom;
        session.next_packet = 0;
    } else {
        session.state = TpSessionState::WaitingForCts;
        ++session.next_packet;
    }
    set_deadline(session, after(now(), t3_ms));
}

// RTS/CTS: the packets of a granted window go to the transmit thread back to back, so
// they leave at the bus's speed, up to a bound that keeps the driver's transmit queue
// from overflowing; each acknowledgement by the driver makes room for the next one.
// next_packet is the next packet to queue.
void TpManager::Impl::queue_window_packets(TpSession& session) {
    while (session.window_left > 0 && session.acks_pending < window_packets_in_flight) {
        if (auto packet = session.packet_data()) {
            queue_frame(std::move(*packet), 0);
            ++session.acks_pending;
        }
        --session.window_left;
        ++session.next_packet;
    }
}

// RTS/CTS: every packet of the window is acknowledged; the peer answers with its next CTS
// or, after the last packet, with its End of Message Acknowledgement.
void TpManager::Impl::close_window(TpSession& session) {
    // next_packet is one past the last packet queued (wrapped to 0 after packet 255).
    const auto last_queued = static_cast<std::uint8_t>(session.next_packet - 1);
    if (last_queued == session.total_packets()) {
        session.state = TpSessionState::WaitingForEom;
        session.next_packet = 0;
    } else {
        session.state = TpSessionState::WaitingForCts;
    }
    set_deadline(session, after(now(), t3_ms));
}

void TpManager::Impl::on_tx_ack(const J1939Message& frame) {
    if (frame.header.pgn != pgn_tp_dt) return;
    const SessionKey key{frame.header.source_address, frame.header.destination_address};
    const auto found = tx_sessions.find(key);
    if (found == tx_sessions.end() || found->second.state != TpSessionState::SendingData) return;
    TpSession& session = found->second;
    if (!session.is_bam) {
        if (session.acks_pending > 0) --session.acks_pending;
        queue_window_packets(session);
        if (session.acks_pending == 0) {
            close_window(session);
        } else {
            set_deadline(session, after(now(), t2_ms));
        }
        return;
    }
    if (session.window_left > 0) {
        send_next_packet(session, session.is_bam ? interpacket_ms : 0);
    } else if (session.is_bam) {
        end_tx_session(key, ChannelEventKind::Transmitted, frame.timestamp);
    }
}

void TpManager::Impl::handle_cts(const J1939Message& frame) {
    const auto& data = *frame.data;
    const SessionKey key{frame.header.destination_address, frame.header.source_address};
    const auto found = tx_sessions.find(key);
    if (found == tx_sessions.end()) return;
    TpSession& session = found->second;
    const std::uint8_t granted = data[1];
    const std::uint8_t next = data[2];
    const std::uint32_t pgn = session.message.header.pgn;

    switch (session.state) {
        case TpSessionState::SendingData:
            logging::warn(tp_log, "Received CTS during data transfer, aborting session");
            abort_tx_session(key, abort_reason::cts_during_transfer, tp_cm_pgn(data), frame.timestamp);
            return;
        case TpSessionState::WaitingForCts:
        case TpSessionState::WaitingForEom:
            break;
        default:
            logging::info(tp_log, "Received CTS in state {}, ignoring", state_name(session.state));
            return;
    }

    if (next != session.next_packet) {
        logging::warn(tp_log, "Received CTS with unexpected next packet number, {} != {}", next,
                      session.next_packet);
        ++session.retransmissions;
    }
    if (session.retransmissions > 2) {
        logging::warn(tp_log, "Maximum retransmissions reached, aborting session");
        abort_tx_session(key, abort_reason::retransmit_limit, pgn, frame.timestamp);
        return;
    }
    if (granted == 0) {
        set_deadline(session, after(now(), t4_ms));
        return;
    }
    if (granted > session.max_per_cts) {
        logging::warn(tp_log, "Received CTS with too many packets to send {}, max is {}, aborting", granted,
                      session.max_per_cts);
        abort_tx_session(key, abort_reason::other, pgn, frame.timestamp);
        return;
    }
    const std::uint32_t total = session.total_packets();
    if (next == 0 || next > total) {
        // A window outside the message cannot be sent; the peer gets the abort for a bad
        // packet request instead of a session that idles until it times out.
        logging::warn(tp_log, "Received CTS for packet {} of a message of {} packets, aborting", next, total);
        abort_tx_session(key, abort_reason::other, pgn, frame.timestamp);
        return;
    }
    session.next_packet = next;
    session.window_left = static_cast<std::uint8_t>(std::min<std::uint32_t>(total - next + 1, granted));
    session.acks_pending = 0;
    session.state = TpSessionState::SendingData;
    queue_window_packets(session);
    if (session.acks_pending == 0) {
        close_window(session);
    } else {
        set_deadline(session, after(now(), t2_ms));
    }
}

void TpManager::Impl::handle_eom_ack(const J1939Message& frame) {
    const auto& data = *frame.data;
    const SessionKey key{frame.header.destination_address, frame.header.source_address};
    const auto found = tx_sessions.find(key);
    if (found == tx_sessions.end()) {
        logging::info(tp_log, "Received EOMACK for unknown session {}, ignoring", key);
        return;
    }
    const TpSession& session = found->second;
    // Only a session that has put its last packet out can have been received whole; an
    // acknowledgement before that says nothing about this message.
    if (session.state != TpSessionState::WaitingForEom) {
        logging::debug(tp_log, "Received EOMACK for session {} in state {}, ignoring", key,
                       state_name(session.state));
        return;
    }
    const bool matches = tp_cm_size(data) == session.message.size() && tp_cm_pgn(data) == session.message.header.pgn &&
                         data[3] == session.total_packets();
    end_tx_session(key, matches ? ChannelEventKind::Transmitted : ChannelEventKind::TransmitFailed, frame.timestamp);
}

void TpManager::Impl::handle_tx_abort(const J1939Message& frame) {
    const auto& data = *frame.data;
    const SessionKey key{frame.header.destination_address, frame.header.source_address};
    const auto found = tx_sessions.find(key);
    if (found == tx_sessions.end()) return;
    logging::warn(tp_log, "TP Tx session aborted by remote {}, reason {}", key, data[1]);
    const std::uint32_t pgn = tp_cm_pgn(data);
    if (pgn != found->second.message.header.pgn) {
        logging::warn(tp_log, "Abort PGN {} does not match session PGN {}, abort anyway", pgn,
                      found->second.message.header.pgn);
    }
    end_tx_session(key, ChannelEventKind::TransmitFailed, frame.timestamp);
}

void TpManager::Impl::send_timeouts(Instant now) {
    std::vector<SessionKey> expired;
    for (const auto& [key, session] : tx_sessions) {
        if (session.deadline && *session.deadline <= now) expired.push_back(key);
    }
    for (const SessionKey& key : expired) {
        const auto found = tx_sessions.find(key);
        if (found == tx_sessions.end()) continue;
        const TpSession& session = found->second;
        logging::warn(tp_log, "TP session {} timed out in state {}", key, state_name(session.state));
        if (!session.is_bam) {
            queue_frame(tp_abort_message(key.src_addr, key.dest_addr, abort_reason::timeout, role_sender,
                                         session.message.header.pgn),
                        0);
        }
        end_tx_session(key, ChannelEventKind::TransmitFailed, session.message.timestamp);
    }
}

void TpManager::Impl::abort_tx_session(const SessionKey& key, std::uint8_t reason, std::uint32_t pgn,
                                       std::optional<std::uint64_t> timestamp) {
    queue_frame(tp_abort_message(key.src_addr, key.dest_addr, reason, role_sender, pgn), 0);
    end_tx_session(key, ChannelEventKind::TransmitFailed, timestamp);
}

void TpManager::Impl::end_tx_session(const SessionKey& key, ChannelEventKind outcome,
                                     std::optional<std::uint64_t> timestamp) {
    auto node = tx_sessions.extract(key);
    if (node.empty()) return;
    // The session leaves the map before the poll, so a message that waited behind it for
    // the same pair starts now.
    TpSession& session = node.mapped();
    release_owner_slot(key.src_addr, key.dest_addr);
    if (session.tx_tag) {
        J1939Message message = std::move(session.message);
        message.timestamp = timestamp;
        const std::uint32_t tag = *session.tx_tag;
        deliver(outcome == ChannelEventKind::Transmitted ? ChannelEvent::transmitted(tag, std::move(message))
                                                         : ChannelEvent::transmit_failed(tag, std::move(message)));
    }
    poll();
}

}  // namespace ostj1939lib
