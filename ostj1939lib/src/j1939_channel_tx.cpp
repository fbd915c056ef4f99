// The write path of a J1939 channel and its transmit thread.
//
// The transmit thread keeps the frames that must not leave before a given instant in a
// min-heap ordered by that instant, plus the claim deadline and the transport-protocol
// deadline, and sleeps on its command queue until the earliest of the three.

#include <algorithm>
#include <queue>
#include <variant>

#include "j1939_channel_parts.hpp"
#include "platform/log.hpp"

namespace ostj1939lib::channel_detail {

ostbus::CanMessage frame_of(const J1939Message& message) {
    ostbus::CanMessage frame;
    frame.id = build_can_id(message.header);
    if (message.data) frame.data = *message.data;
    frame.dlc = static_cast<std::uint8_t>(frame.data.size());
    frame.flag = ostbus::CanMsgFlags(ostbus::CanMsgFlags::EXT);
    return frame;
}

ostbus::DriverOutcome write_tracked(PendingTxQueue& pending, DeviceLink& link, const J1939Message& message,
                                    std::optional<std::uint32_t> tx_tag) {
    const ostbus::CanMessage frame = frame_of(message);
    std::lock_guard pending_lock(pending.mutex);
    pending.entries.push_back({PendingTx{frame.id, tx_tag}, pending.handle_closes.load()});
    std::lock_guard link_lock(link.mutex);
    ostbus::DriverOutcome written = link.device->write(frame);
    // Nobody can have taken the entry meanwhile: acknowledgements wait for this lock.
    if (!written) pending.entries.pop_back();
    return written;
}

namespace {

struct LaterFirst {
    bool operator()(const TxSend& a, const TxSend& b) const { return a.not_before > b.not_before; }
};

std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

class TxThread {
public:
    explicit TxThread(TxThreadParts parts) : parts_(std::move(parts)) {}

    void run() {
        for (;;) {
            std::optional<Instant> wake = earliest(earliest(heap_top(), claim_deadline_), tp_deadline_);
            std::optional<TxCommand> command;
            if (wake) {
                auto received = parts_.commands.receive_until(*wake);
                if (received.status == ReceiveStatus::Ended) break;
                command = std::move(received.item);
            } else {
                command = parts_.commands.receive();
                if (!command) break;
            }
            if (command) handle(std::move(*command));
            // Whatever is due leaves now, also when commands keep coming: frames in the
            // order of their instants, then the claim timer, then the transport protocol.
            run_due(monotonic_now());
        }
        logging::info(log_target, "Terminating J1939 Tx thread");
        // Frames still in the heap are dropped unsent: packets of transfers that the close
        // ended, whose peers learn it by their own time-outs.
        if (!heap_.empty()) logging::warn(log_target, "{} frames dropped unsent at close", heap_.size());
    }

private:
    std::optional<Instant> heap_top() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.top().not_before;
    }

    void handle(TxCommand command) {
        if (auto* send = std::get_if<TxSend>(&command)) {
            heap_.push(std::move(*send));
        } else if (auto* event = std::get_if<TxEvent>(&command)) {
            {
                std::lock_guard lock(parts_.tp->mutex);
                if (event->state == AddressClaimState::Claimed) {
                    parts_.tp->manager.set_claimed(event->address, event->protector);
                } else {
                    parts_.tp->manager.remove_claimed(event->address);
                }
            }
            if (event->forward) {
                (void)parts_.events.send(ChannelEvent::address_claim_changed(event->address, event->state));
            }
        } else if (std::holds_alternative<TxScheduleTimeout>(command)) {
            // The deadline in the command is not used: the manager knows the earliest.
            std::lock_guard lock(parts_.claim->mutex);
            claim_deadline_ = parts_.claim->manager.on_timer();
        } else if (auto* tp = std::get_if<TxTpScheduleTimeout>(&command)) {
            tp_deadline_ = earliest(tp_deadline_, tp->deadline);
        } else if (std::holds_alternative<TxHandleClosed>(command)) {
            give_up_before_close(*parts_.pending, parts_.events);
        }
    }

    void run_due(Instant now) {
        while (!heap_.empty() && heap_.top().not_before <= now) {
            TxSend send = heap_.top();
            heap_.pop();
            if (!write_tracked(*parts_.pending, *parts_.link, send.message, send.tx_tag)) {
                logging::error(log_target, "Failed to send CAN message: {}", send_failed);
            }
        }
        if (claim_deadline_ && *claim_deadline_ <= now) {
            std::lock_guard lock(parts_.claim->mutex);
            claim_deadline_ = parts_.claim->manager.on_timer();
        }
        if (tp_deadline_ && *tp_deadline_ <= now) {
            std::lock_guard lock(parts_.tp->mutex);
            tp_deadline_ = parts_.tp->manager.handle_timeouts();
        }
    }

    TxThreadParts parts_;
    std::priority_queue<TxSend, std::vector<TxSend>, LaterFirst> heap_;
    std::optional<Instant> claim_deadline_;
    std::optional<Instant> tp_deadline_;
};

}  // namespace

void run_tx_thread(TxThreadParts parts) {
    TxThread thread(std::move(parts));
    thread.run();
}

}  // namespace ostj1939lib::channel_detail
