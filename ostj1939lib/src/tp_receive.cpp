// Receive sessions: RTS (answered by the protector of the destination address) and BAM,
// reassembly of TP.DT packets, retransmission requests, aborts and time-outs.
#include <algorithm>

#include "platform/log.hpp"
#include "tp_impl.hpp"

namespace ostj1939lib {
namespace {

// The PGN of a reassembled message: PDU2 groups keep their low byte, PDU1 groups drop it.
std::uint32_t masked_pgn(std::uint32_t pgn) {
    // 0xFECA is PDU2 and stays as it is, while 0xEF25 is PDU1 and becomes 0xEF00, its low byte
    // being an address rather than part of the group.
    return (pgn & 0xF000u) == 0xF000u ? (pgn & 0x3FFFFu) : (pgn & 0x3FF00u);
}

TpSession new_receive_session(const J1939Message& frame, std::uint16_t size, std::uint32_t pgn) {
    TpSession session;
    session.message.header.pgn = masked_pgn(pgn);
    session.message.header.priority = 0;
    session.message.header.source_address = frame.header.source_address;
    session.message.header.destination_address = frame.header.destination_address;
    // The buffer has its final size from the start, so handle_dt can copy each packet straight to
    // its offset and message.size() gives the announced size throughout.
    session.message.data = std::vector<std::uint8_t>(size, 0);
    session.state = TpSessionState::ReceivingData;
    session.next_packet = 1;
    return session;
}

J1939Message with_timestamp(J1939Message message, std::optional<std::uint64_t> timestamp) {
    message.timestamp = timestamp;
    return message;
}

}  // namespace

void TpManager::Impl::handle_rts(const J1939Message& frame) {
    // Also the case before set_senders has been called.
    if (!tx_sender) return;  // closing
    const auto& data = *frame.data;
    const std::uint8_t sa = frame.header.source_address;
    const std::uint8_t da = frame.header.destination_address;
    const auto held = claimed.find(da);
    if (held == claimed.end()) return;
    // Several clients may hold the same address, but only the protector may answer on the bus. The
    // others still build a session and reassemble the message by listening.
    const bool responder = held->second;
    const SessionKey key{sa, da};
    // A new RTS replaces a running transfer between the same two nodes, even if it is itself
    // refused below. No receive error is delivered for the dropped one.
    rx_sessions.erase(key);

    const std::uint16_t size = tp_cm_size(data);
    const std::uint8_t total = data[3];
    const std::uint8_t offered = data[4];
    const std::uint32_t pgn = tp_cm_pgn(data);
    if (size > max_message_size) {
        // A client that is not the protector drops the announcement without a word, leaving the
        // answer to the one that is.
        if (responder) queue_frame(tp_abort_message(da, sa, abort_reason::too_large, role_receiver, pgn), 0);
        return;
    }
    // An empty message has no packets to number: the sizes and counts of every later
    // packet would be meaningless.
    if (size == 0 || total != tp_total_packets(size)) {
        if (responder) queue_frame(tp_abort_message(da, sa, abort_reason::other, role_receiver, pgn), 0);
        return;
    }

    TpSession session = new_receive_session(frame, size, pgn);
    session.responder = responder;
    // The smaller of the sender's offer and our own limit. A listener does not know what the
    // protector will grant, so it takes the largest value and is bounded by the packet count
    // alone.
    session.max_per_cts = responder ? std::min(offered, max_packets_cts) : std::uint8_t{255};
    session.window_left = std::min(session.max_per_cts, total);
    // The longer T2 wait applies after a grant, because the sender must first receive the CTS;
    // between packets handle_dt uses T1.
    session.deadline = after(now(), t2_ms);
    schedule(*session.deadline);
    // Copied out because the session is moved into the map before the CTS is built.
    const std::uint8_t window = session.window_left;
    rx_sessions.insert_or_assign(key, std::move(session));
    if (responder) queue_frame(tp_cts_message(da, sa, window, 1, pgn), 0);
}

void TpManager::Impl::handle_bam(const J1939Message& frame) {
    if (!tx_sender) return;  // closing
    const auto& data = *frame.data;
    // A BAM is a broadcast by definition, so one sent to a single address is ignored.
    if (frame.header.destination_address != global_address) return;
    const std::uint16_t size = tp_cm_size(data);
    // A broadcast gets no answer, so an announcement that no message can match is only
    // noted: no size, or more than a message may hold, or a packet count that is not the
    // one its size needs.
    if (size == 0 || size > max_message_size || data[3] != tp_total_packets(size)) {
        logging::debug(tp_log, "Ignoring BAM of {} bytes in {} packets from {:02X}", size, data[3],
                       frame.header.source_address);
        return;
    }

    TpSession session = new_receive_session(frame, size, tp_cm_pgn(data));
    session.is_bam = true;
    session.responder = false;
    // The whole message is one window, as nothing is granted in a broadcast.
    session.window_left = data[3];
    // The wait for the first packet is fixed at 750 ms; after it handle_dt applies t1_ms, which
    // option 5 can change.
    session.deadline = after(now(), 750);
    schedule(*session.deadline);
    // Each source has one broadcast session, so a second BAM from the same node replaces the
    // first.
    rx_sessions.insert_or_assign(SessionKey{frame.header.source_address, global_address}, std::move(session));
}

void TpManager::Impl::handle_dt(const J1939Message& frame) {
    const auto& data = *frame.data;
    const SessionKey key{frame.header.source_address, frame.header.destination_address};
    const auto found = rx_sessions.find(key);
    // Packets with no announced session are normal on a shared bus, for instance those meant for
    // other nodes, so they are dropped without a log entry.
    if (found == rx_sessions.end()) return;
    TpSession& session = found->second;
    const std::uint8_t n = data[0];
    const std::uint32_t total = session.total_packets();
    const std::size_t size = session.message.size();
    // Every packet carries 7 bytes after its sequence number, padded after the end of the
    // message; a shorter one is refused before it is looked at.
    if (data.size() < 8) {
        logging::warn(tp_log, "Ignoring TP.DT packet with invalid data length, {} != {}", data.size() - 1, 7);
        return;
    }

    if (n != session.next_packet) {
        // A broadcast receiver cannot ask for a repeat, so one gap or duplicate loses the message.
        // The event carries the partly filled buffer.
        if (session.is_bam) {
            logging::warn(tp_log, "Received out-of-order TP.DT packet in BAM session, aborting session {}", key);
            deliver(ChannelEvent::receive_error(with_timestamp(std::move(session.message), frame.timestamp)));
            rx_sessions.erase(found);
            return;
        }
        logging::warn(tp_log, "Received out-of-order TP.DT packet, {} != {}", session.next_packet, n);
        // The sum stays constant within a window, since next_packet rises as window_left falls.
        // With 8 packets granted from 1, after two of them it is 3 + 6 - 1 = 8.
        const int window_end = static_cast<int>(session.next_packet) + session.window_left - 1;
        // The repeat is requested only when the window's last packet arrives, so a gap causes one
        // CTS rather than one for each packet after it. Listeners leave the request to the
        // protector.
        if (!session.responder || n != window_end) return;
        // The count covers the whole session, not one window: two requests are sent, and the third
        // occasion aborts.
        if (++session.retransmissions > 2) {
            logging::warn(tp_log, "Maximum retransmissions reached, aborting session {}", key);
            queue_frame(tp_abort_message(key.dest_addr, key.src_addr, abort_reason::retransmit_limit, role_receiver,
                                         session.message.header.pgn),
                        0);
            rx_sessions.erase(found);
            return;
        }
        logging::info(tp_log, "Request retransmission of missing packets {}", key);
        // Asks for everything from the gap to the window's end. If packet 3 of 1 to 8 is missing,
        // this requests 6 packets from 3, including those that already arrived but were ignored.
        // The window itself is unchanged.
        queue_frame(tp_cts_message(key.dest_addr, key.src_addr, session.window_left, session.next_packet,
                                   session.message.header.pgn),
                    0);
        return;
    }

    // Sessions start only for sizes 1..1785 with the matching count and end with their
    // last packet, so n == next_packet lies in 1..total and its offset within the message.
    const std::size_t offset = static_cast<std::size_t>(n - 1) * 7;
    // Must precede the subtraction and copy below, which would otherwise run outside the buffer.
    if (n == 0 || n > total || offset >= size) return;
    // The last packet may be partly padding: for 9 bytes, packet 2 starts at offset 7 and only 2
    // bytes are copied.
    const std::size_t expected = std::min<std::size_t>(7, size - offset);
    std::copy_n(data.begin() + 1, expected, session.message.data->begin() + static_cast<std::ptrdiff_t>(offset));
    if (session.window_left > 0) --session.window_left;

    // Tested before any new grant, so the last packet leads to an acknowledgement and never to a
    // CTS for zero packets.
    if (n == total) {
        if (session.responder && !session.is_bam) {
            queue_frame(tp_eom_ack_message(key.dest_addr, key.src_addr, static_cast<std::uint16_t>(size),
                                           static_cast<std::uint8_t>(total), session.message.header.pgn),
                        0);
        }
        // Listeners deliver the message too, just without acknowledging it. The timestamp is that
        // of the last packet.
        deliver(ChannelEvent::received(with_timestamp(std::move(session.message), frame.timestamp)));
        rx_sessions.erase(found);
        return;
    }

    ++session.next_packet;
    if (session.responder && !session.is_bam && session.window_left == 0) {
        // With 20 packets and a limit of 8, the first window is 8; after packet 8 the grant is
        // min(12, 8) = 8, and after packet 16 it is min(4, 8) = 4.
        const std::uint8_t grant =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(total - n, session.max_per_cts));
        queue_frame(tp_cts_message(key.dest_addr, key.src_addr, grant, session.next_packet, session.message.header.pgn),
                    0);
        // Kept equal to the number in the CTS, since the window end used for retransmission is
        // derived from it.
        session.window_left = grant;
        set_deadline(session, after(now(), t2_ms));
    } else {
        set_deadline(session, after(now(), t1_ms));
    }
}

void TpManager::Impl::handle_abort(const J1939Message& frame) {
    const auto& data = *frame.data;
    // The abort comes from the sender of the message, so its addresses are in the same order as
    // the session key.
    const SessionKey key{frame.header.source_address, frame.header.destination_address};
    const auto found = rx_sessions.find(key);
    if (found == rx_sessions.end()) return;
    logging::warn(tp_log, "TP Rx session aborted by remote {}, reason {}", key, data[1]);
    const std::uint32_t pgn = tp_cm_pgn(data);
    // A mismatch is only logged, because two nodes have at most one receive session in this
    // direction and the abort can mean no other.
    if (pgn != found->second.message.header.pgn) {
        logging::warn(tp_log, "Abort PGN {} does not match session PGN {}, abort anyway", pgn,
                      found->second.message.header.pgn);
    }
    // The PGN must be read and logged before this point, as the message is moved into the event
    // and the session erased.
    deliver(ChannelEvent::receive_error(with_timestamp(std::move(found->second.message), frame.timestamp)));
    rx_sessions.erase(found);
}

void TpManager::Impl::receive_timeouts(Instant now) {
    for (auto it = rx_sessions.begin(); it != rx_sessions.end();) {
        TpSession& session = it->second;
        // A deadline equal to now has expired. Sessions without one never time out here.
        if (!session.deadline || *session.deadline > now) {
            ++it;
            continue;
        }
        const SessionKey key = it->first;
        logging::warn(tp_log, "TP RX session {} timed out in state {}", key, state_name(session.state));
        // A listener or broadcast receiver gives up silently, but still reports the error to its
        // own client below.
        if (session.responder && !session.is_bam) {
            queue_frame(tp_abort_message(key.dest_addr, key.src_addr, abort_reason::timeout, role_receiver,
                                         session.message.header.pgn),
                        0);
        }
        // No frame caused this event, so there is no receive time to report.
        session.message.timestamp.reset();
        deliver(ChannelEvent::receive_error(std::move(session.message)));
        // erase returns the next element, which keeps the loop valid while it removes entries.
        it = rx_sessions.erase(it);
    }
}

}  // namespace ostj1939lib
