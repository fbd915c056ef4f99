#include "j1939/j1939_client_threads.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "connect/client_support.hpp"
#include "exports/result_codes.hpp"
#include "j1939/j1939_records.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

using ostj1939lib::ChannelEvent;
using ostj1939lib::ChannelEventKind;
using ostj1939lib::EventReceiver;

constexpr std::string_view log_target = "ostrel32::j1939_client";
constexpr auto retry_pause = std::chrono::milliseconds(10);
constexpr std::int32_t driver_tx_buffer_full = -13;
constexpr std::uint32_t tag_echo = 1;
constexpr std::uint32_t tag_trigger = 2;
constexpr std::size_t single_frame_size = 8;

bool passes_filters(J1939RxContext& rx, const ostj1939lib::J1939Message& message) {
    std::lock_guard guard(rx.filters_lock);
    return passes(rx.filters, message);
}

void push_record(J1939RxContext& rx, const ostj1939lib::J1939Message& message, bool with_echo_byte,
                 std::uint8_t echo_value) {
    std::array<std::uint8_t, j1939_receive_record_max> record;
    const std::size_t length = write_j1939_rx_record(message, with_echo_byte, echo_value, record);
    if (length == 0) return;
    // A refused record is the buffer's to remember and report.
    (void)rx.rx_buffer->push(std::span<const std::uint8_t>(record.data(), length));
}

void note_claim(J1939RxContext& rx, std::uint8_t address, ostj1939lib::AddressClaimState state) {
    const bool claimed = state == ostj1939lib::AddressClaimState::Claimed;
    {
        std::lock_guard guard(rx.claims_lock);
        auto it = std::find_if(rx.claims.begin(), rx.claims.end(),
                               [&](const ClientClaim& c) { return c.address == address; });
        if (it == rx.claims.end()) {
            rx.claims.push_back({address, claimed, 1});
        } else {
            it->claimed = claimed;
            ++it->reports;
        }
    }
    if (claimed) {
        logging::debug(log_target, "J1939 address claim succeeded: {:02X}", address);
    } else {
        logging::debug(log_target, "J1939 address claim lost/denied: {:02X}", address);
    }
    rx.claims_changed.notify_all();
}

// The outcome of the message that starts a bit-rate change, once it has left.
void settle_trigger(J1939RxContext& rx, TriggerState outcome) {
    {
        std::lock_guard guard(rx.trigger_lock);
        if (rx.trigger != TriggerState::Sent && rx.trigger != TriggerState::InTransfer) return;
        rx.trigger = outcome;
    }
    rx.trigger_changed.notify_all();
}

void handle_event(J1939RxContext& rx, const ChannelEvent& event) {
    switch (event.kind) {
        case ChannelEventKind::Received:
            rx.hw_status->mark_traffic(rx.device_key);
            if (rx.receive_enabled.load() && passes_filters(rx, event.message)) {
                const bool echo = rx.echo.load();
                push_record(rx, event.message, echo, 0);
            }
            break;
        case ChannelEventKind::Transmitted:
            rx.hw_status->mark_traffic(rx.device_key);
            if (event.tx_tag == tag_trigger) settle_trigger(rx, TriggerState::Confirmed);
            if (rx.echo.load() && rx.receive_enabled.load() && passes_filters(rx, event.message)) {
                push_record(rx, event.message, true, 1);
            }
            break;
        case ChannelEventKind::AddressClaimChanged:
            note_claim(rx, event.address, event.state);
            break;
        case ChannelEventKind::TransmitFailed:
            if (event.tx_tag == tag_trigger) settle_trigger(rx, TriggerState::Failed);
            break;
        case ChannelEventKind::FramesLost:
            // In its place among the received messages: after those before the loss.
            if (rx.receive_enabled.load()) note_driver_loss(rx.filters_lock, rx.filters, *rx.rx_buffer);
            break;
        case ChannelEventKind::ReceiveError:
            break;
    }
}

// How a message of the transmit thread fared on the channel.
enum class WriteOutcome {
    Sent,
    Refused,  // the stack would not take the message: it alone is lost
    Stopped,  // the client stops, or a driver failure lost the device
};

// One message of the transmit thread onto the channel: waits while the channel is away
// (a bit-rate change holds it) and, as the CAN client does, retries every 10 ms while the
// driver's buffer is full or the device is down; any other driver failure loses the device.
// While the client disconnects, a message taken is progress of the drain, and a message
// that cannot leave (no channel, the bus is down, or none of the client's frames leaves
// any more) is dropped and stops the thread.
WriteOutcome write_message(J1939ClientShared& shared, const ostj1939lib::J1939Message& message,
                           std::optional<std::uint32_t> tag) {
    const bool draining = shared.drain.started();
    const auto give_up_draining = [&](bool can_leave) {
        if (!draining || (can_leave && !shared.drain.stalled())) return false;
        shared.drain.note_dropped();
        return true;
    };
    while (!shared.tx_stop.load()) {
        std::optional<ostj1939lib::SendError> failure;
        bool device_open = false;
        bool can_leave = false;
        {
            std::lock_guard guard(shared.channel_lock);
            if (shared.channel) {
                auto sent = shared.channel->send(message, tag);
                if (sent) {
                    if (draining) shared.drain.note_progress();
                    return WriteOutcome::Sent;
                }
                failure = std::move(sent).error();
                ostbus::CanDevice& device = *shared.channel->device();
                device_open = device.is_open();
                can_leave = draining && frames_can_leave(device);
            }
        }
        if (!failure) {
            if (give_up_draining(false)) return WriteOutcome::Stopped;
            std::this_thread::sleep_for(retry_pause);
            continue;
        }
        if (!failure->driver_refused) {
            // Too long, or no claimed address for a transfer: the message is lost alone.
            logging::error(log_target, "Failed to write message: {}", failure->message);
            return WriteOutcome::Refused;
        }
        if (failure->code == driver_tx_buffer_full) {
            logging::debug(log_target, "Driver Tx buffer overflow, retrying in 10 ms");
        } else if (device_open) {
            logging::error(log_target, "Failed to write message: {}", failure->message);
            shared.device_lost.store(true);
            return WriteOutcome::Stopped;
        } else {
            logging::debug(log_target, "CAN bus is down while sending ({}), retrying", failure->code);
        }
        if (give_up_draining(can_leave)) return WriteOutcome::Stopped;
        std::this_thread::sleep_for(retry_pause);
    }
    return WriteOutcome::Stopped;
}

// The transmit tag of the message just taken out of the transmit buffer: 2 for the one
// that starts a bit-rate change, which is then marked sent, or in transfer when the
// transport protocol carries it.
std::optional<std::uint32_t> transmit_tag(J1939ClientShared& shared, const ostj1939lib::J1939Message& message) {
    J1939RxContext& rx = *shared.rx;
    {
        std::lock_guard guard(rx.trigger_lock);
        if (rx.trigger == TriggerState::Queued &&
            shared.tx_buffer->wait_until_empty(std::chrono::nanoseconds::zero())) {
            rx.trigger = message.size() > single_frame_size ? TriggerState::InTransfer : TriggerState::Sent;
            return tag_trigger;
        }
    }
    if (rx.echo.load()) return tag_echo;
    return std::nullopt;
}

}  // namespace

void on_device_event(J1939ClientShared& shared, const ostbus::CanDeviceEvent& event) {
    J1939RxContext& rx = *shared.rx;
    // Frames the driver dropped come with the channel's events, in their place.
    if (event.kind() == ostbus::EventKind::Missing) mark_device_lost(shared.device_lost, *rx.rx_buffer);
    note_acknowledged(shared.drain, event);
}

void j1939_rx_loop(J1939ClientShared& shared, EventReceiver& events) {
    if (!shared.rx_stop.watch(events.stopper())) return;
    while (auto event = events.receive()) handle_event(*shared.rx, *event);
}

void release_finished_detection(J1939ClientShared& shared) {
    std::shared_ptr<void> finished;
    {
        std::lock_guard guard(shared.autobaud_lock);
        finished = std::exchange(shared.finished_detection, nullptr);
    }
}

void j1939_autobaud_rx_thread(const std::shared_ptr<J1939ClientShared>& shared, OutcomeReceiver& outcomes) {
    std::optional<bool> found;
    if (shared->rx_stop.watch(outcomes.stopper())) found = outcomes.receive();
    release_finished_detection(*shared);
    if (!found || !*found) {
        shared->timing_change_running.store(false);
        return;
    }
    std::shared_ptr<ostbus::CanDevice> device;
    {
        std::lock_guard guard(shared->device_lock);
        device = shared->device;
    }
    auto opened = device ? open_j1939_channel(*shared, device)
                         : ost::Result<EventReceiver>(ost::fail(code::hardware_not_responding, "No device"));
    if (!opened) {
        logging::error(log_target, "Failed to open J1939 channel after autobaud for client {}: {}",
                       shared->client_id, opened.error().message);
        shared->device_lost.store(true);
        shared->timing_change_running.store(false);
        return;
    }
    shared->timing_change_running.store(false);
    // Stopped meanwhile, the loop ends at once; the stop closes the channel.
    j1939_rx_loop(*shared, *opened);
}

void on_autobaud_event(J1939ClientShared& shared, const OutcomeSender& outcomes, ostbus::EventKind kind) {
    if (kind != ostbus::EventKind::Up && kind != ostbus::EventKind::AutoBaudFailed) return;
    const bool found = kind == ostbus::EventKind::Up;
    // Our own sender: ending the subscription below may release the one this call got.
    const OutcomeSender sender = outcomes;
    if (!found) {
        logging::error(log_target, "Autobaud failed for J1939 client {}", shared.client_id);
        shared.device_lost.store(true);
    }
    std::optional<AutoBaudLink> link;
    {
        std::lock_guard guard(shared.autobaud_lock);
        shared.autobaud_ended = true;
        link = std::exchange(shared.autobaud, std::nullopt);
        // Released by the receive thread or the disconnect, which may wait for the
        // detection's threads; this is one of them.
        if (link) shared.finished_detection = std::move(link->detection);
    }
    if (link) link->subscription.unsubscribe();
    if (!found) shared.timing_change_running.store(false);
    (void)sender.send(found);  // a receiver that is gone is no failure
}

void j1939_tx_thread(const std::shared_ptr<J1939ClientShared>& shared) {
    // Room for any record the buffer can hold: a record too long for a send record (a
    // broadcast message, say) is taken out and dropped rather than left at the head,
    // where it would hold up every record behind it.
    std::vector<std::uint8_t> area(MessageBuffer::max_record_size);
    while (!shared->tx_stop.load()) {
        // Once the client disconnects, the records queued go without further broadcasts,
        // and the thread ends when none is left or none can leave.
        const bool draining = shared->drain.started();
        const auto record =
            draining ? take_send_record(*shared->tx_buffer, area, std::chrono::nanoseconds::zero(), retry_pause,
                                        log_target)
                     : next_send_record(shared->broadcasts_lock, shared->broadcasts, *shared->tx_buffer, area,
                                        MessageBuffer::no_limit, retry_pause, log_target);
        if (!record) {
            if (draining) return;
            continue;
        }
        const auto message = decode_j1939_send_record(*record);
        if (!message) {
            logging::error(log_target, "Failed to deserialize Tx message");
            continue;
        }
        const auto tag = transmit_tag(*shared, *message);
        const WriteOutcome outcome = write_message(*shared, *message, tag);
        if (outcome != WriteOutcome::Sent && tag == tag_trigger) settle_trigger(*shared->rx, TriggerState::Failed);
        if (outcome == WriteOutcome::Stopped && draining) return;
        // A broadcast the stack keeps refusing (a transfer before any address is claimed)
        // comes round no faster than this, however short its interval.
        if (outcome == WriteOutcome::Refused) std::this_thread::sleep_for(retry_pause);
    }
}

bool ReceiveStop::watch(ostj1939lib::QueueStopper stopper) {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
    current_ = std::move(stopper);
    return true;
}

void ReceiveStop::stop() {
    std::optional<ostj1939lib::QueueStopper> current;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        current = std::move(current_);
    }
    if (current) current->stop();
}

}  // namespace ostrel32
