// The receive dispatch of a J1939 channel: sorts every frame the device reads by its
// flags and parameter group. A frame after frames the driver dropped is preceded by
// FramesLost. Error frames become ReceiveError; driver acknowledgements
// are matched against the pending transmit queue and become Transmitted or pace the
// transport protocol; address-claim traffic goes to the address-claim manager,
// transport-protocol traffic to the transport protocol, and every other extended frame
// becomes Received.

#include <algorithm>
#include <iterator>

#include "j1939_channel_parts.hpp"
#include "ostj1939lib/tp_session.hpp"
#include "platform/log.hpp"

namespace ostj1939lib::channel_detail {

namespace {

using ostbus::CanMsgFlags;

J1939Message message_of(const ostbus::CanMessage& frame) {
    J1939Message message;
    message.timestamp = frame.timestamp;
    message.header = split_can_id(frame.id);
    message.data = frame.data;
    return message;
}

bool is_tp_pgn(std::uint32_t pgn) { return pgn == pgn_tp_dt || pgn == pgn_tp_cm; }

// A Request for the Address Claimed group: data 00 EE 00.
bool requests_address_claimed(const ostbus::CanMessage& frame) {
    return frame.data.size() >= 3 && frame.data[0] == 0x00 && frame.data[1] == 0xEE && frame.data[2] == 0x00;
}

std::string id_text(std::uint32_t id) { return fmt::format("0x{:X}", id); }

}  // namespace

FrameHandler::FrameHandler(EventSender events, CommandSender commands, std::shared_ptr<PendingTxQueue> pending,
                           std::shared_ptr<LockedClaimManager> claim, std::shared_ptr<LockedTpManager> tp,
                           std::shared_ptr<std::atomic<bool>> tx_echo, bool passthrough)
    : events_(std::move(events)),
      commands_(std::move(commands)),
      pending_(std::move(pending)),
      claim_(std::move(claim)),
      tp_(std::move(tp)),
      tx_echo_(std::move(tx_echo)),
      passthrough_(passthrough) {}

void FrameHandler::handle_frames(const std::vector<ostbus::CanMessage>& frames) {
    for (const ostbus::CanMessage& frame : frames) handle_frame(frame);
}

void FrameHandler::handle_frame(const ostbus::CanMessage& frame) {
    // The driver dropped frames before this one, or at the end of a burst (a loss mark
    // without a frame of its own): the reader learns it in its place, after the events of
    // the frames before.
    if (frame.flag.any(CanMsgFlags::HW_OVERRUN | CanMsgFlags::SW_OVERRUN)) {
        (void)events_.send(ChannelEvent::frames_lost());
    }
    if (ostbus::is_loss_mark(frame)) return;
    // Error frames first: they usually carry no extended identifier.
    if (frame.flag.any(CanMsgFlags::ERROR_FRAME)) {
        (void)events_.send(ChannelEvent::receive_error(message_of(frame)));
        return;
    }
    if (!frame.flag.any(CanMsgFlags::EXT)) return;  // 11-bit frames play no part in J1939
    if (frame.flag.any(CanMsgFlags::TXACK)) {
        handle_tx_ack(frame);
        return;
    }
    if (frame.flag.any(CanMsgFlags::TXNACK)) {
        handle_tx_nack(frame);
        return;
    }

    J1939Message message = message_of(frame);
    // Sent by another handle on the same CAN channel, in this process or another.
    const bool local = frame.flag.any(CanMsgFlags::LOCAL_TXACK);
    const bool suppressed = local && !tx_echo_->load();
    const std::uint32_t pgn = message.header.pgn;

    if (is_tp_pgn(pgn)) {
        if (!passthrough_) {
            // Complete messages come out of the transport protocol as Received.
            if (!local) {
                const bool protects = answers_rts(message);
                std::lock_guard lock(tp_->mutex);
                if (protects) tp_->manager.set_claimed(message.header.destination_address, true);
                tp_->manager.handle_frame(message);
            }
            return;
        }
    } else if (pgn == pgn_request) {
        if (!local && requests_address_claimed(frame)) {
            std::vector<TxCommand> answers;
            {
                std::lock_guard lock(claim_->mutex);
                answers = claim_->manager.handle_request(message);
            }
            for (TxCommand& answer : answers) (void)commands_.send(std::move(answer));
        }
    } else if (pgn == pgn_address_claimed) {
        std::optional<TxCommand> answer;
        {
            std::lock_guard lock(claim_->mutex);
            answer = claim_->manager.handle_address_claimed(message, local);
        }
        if (answer) (void)commands_.send(std::move(*answer));
    }

    if (!suppressed) (void)events_.send(ChannelEvent::received(std::move(message)));
}

// The protector of a shared address may have ended without handing the address on:
// then nobody told this channel's transport protocol that it answers for the address
// now. The shared table knows, once it is asked before the session starts.
bool FrameHandler::answers_rts(const J1939Message& message) {
    const auto& data = *message.data;
    if (message.header.pgn != pgn_tp_cm || data.size() != 8 || data[0] != tp_rts ||
        message.header.destination_address == global_address) {
        return false;
    }
    std::lock_guard lock(claim_->mutex);
    return claim_->manager.protects_shared(message.header.destination_address);
}

void give_up_before_close(PendingTxQueue& pending, EventSender& events) {
    // Reported under the lock (the queue is unbounded), so that no later acknowledgement
    // is reported before them.
    std::lock_guard lock(pending.mutex);
    const std::uint64_t closes = pending.handle_closes.load();
    while (!pending.entries.empty() && pending.entries.front().handle_closes != closes) {
        const PendingTx lost = pending.entries.front().frame;
        pending.entries.pop_front();
        if (!lost.tx_tag || *lost.tx_tag == 0) continue;
        J1939Message message;
        message.header = split_can_id(lost.can_id);
        (void)events.send(ChannelEvent::transmit_failed(*lost.tx_tag, std::move(message)));
    }
}

std::optional<PendingTx> FrameHandler::take_pending(const ostbus::CanMessage& frame, bool skip_older,
                                                    std::vector<PendingTx>& given_up) {
    std::lock_guard lock(pending_->mutex);
    auto& entries = pending_->entries;
    const std::uint64_t closes = pending_->handle_closes.load();
    while (!entries.empty() && entries.front().handle_closes != closes) {
        given_up.push_back(entries.front().frame);
        entries.pop_front();
    }
    const auto match = std::find_if(entries.begin(), entries.end(), [&](const PendingTxQueue::Entry& entry) {
        return entry.frame.can_id == frame.id;
    });
    if (match == entries.end()) return std::nullopt;
    const PendingTx found = match->frame;
    if (skip_older) {
        for (auto it = entries.begin(); it != match; ++it) given_up.push_back(it->frame);
        entries.erase(entries.begin(), std::next(match));
    } else {
        entries.erase(match);
    }
    return found;
}

// The driver acknowledges frames in the order they were written, but an acknowledgement
// may be lost. The acknowledged frame is the oldest pending one with its identifier;
// frames written before it will never be acknowledged and are given up.
void FrameHandler::handle_tx_ack(const ostbus::CanMessage& frame) {
    std::vector<PendingTx> given_up;
    const std::optional<PendingTx> entry = take_pending(frame, true, given_up);
    for (const PendingTx& lost : given_up) {
        logging::error(log_target, "TxAck CAN id {} does not match expected id {}", id_text(frame.id),
                       id_text(lost.can_id));
    }
    give_up(given_up);
    if (!entry) {
        logging::error(log_target, "TxAck received for CAN id {} with no matching Tx item", id_text(frame.id));
        return;
    }
    if (!entry->tx_tag) return;

    J1939Message message = message_of(frame);
    if (*entry->tx_tag == 0) {
        // A transport-protocol packet: its acknowledgement releases the next one.
        if (is_tp_pgn(message.header.pgn)) {
            message.data.reset();
            std::lock_guard lock(tp_->mutex);
            tp_->manager.on_tx_ack(message);
        }
        return;
    }
    (void)events_.send(ChannelEvent::transmitted(*entry->tx_tag, std::move(message)));
}

// The frame did not reach the bus; its entry goes, so that it never takes the place of
// a later acknowledgement. Single frames report no failure.
void FrameHandler::handle_tx_nack(const ostbus::CanMessage& frame) {
    logging::error(log_target, "Unexpected TxNack received for CAN msg {}", ostbus::debug_string(frame));
    std::vector<PendingTx> given_up;
    (void)take_pending(frame, false, given_up);
    give_up(given_up);
}

void FrameHandler::give_up(const std::vector<PendingTx>& frames) {
    for (const PendingTx& lost : frames) {
        if (!lost.tx_tag || *lost.tx_tag == 0) continue;
        J1939Message message;
        message.header = split_can_id(lost.can_id);
        (void)events_.send(ChannelEvent::transmit_failed(*lost.tx_tag, std::move(message)));
    }
}

}  // namespace ostj1939lib::channel_detail
