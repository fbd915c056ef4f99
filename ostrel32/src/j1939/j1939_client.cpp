#include "j1939/j1939_client.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <variant>
#include <vector>

#include "connect/client_support.hpp"
#include "connect/connect.hpp"
#include "connect/device_key.hpp"
#include "exports/result_codes.hpp"
#include "j1939/j1939_baud_change.hpp"
#include "j1939/j1939_client_threads.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace ostrel32 {
namespace {

using ostj1939lib::EventReceiver;

constexpr std::string_view log_target = "ostrel32::j1939_client";
// How often a disconnect looks whether the transfers it waits for are moving on.
constexpr auto transfer_poll = std::chrono::milliseconds(10);

ost::Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
    return platform::start_thread(std::move(name), std::move(body));
}

}  // namespace

ost::Result<EventReceiver> open_j1939_channel(J1939ClientShared& shared,
                                              const std::shared_ptr<ostbus::CanDevice>& device) {
    using ostj1939lib::J1939Channel;
    auto created = J1939Channel::create(device);
    if (!created) return ost::fail(code::hardware_not_responding, "Failed to create J1939 channel");
    std::unique_ptr<J1939Channel> channel = std::move(*created);
    if (shared.app_packetizing) {
        logging::debug(log_target, "Enabling J1939 TP passthrough mode for client ID {}", shared.client_id);
        if (!channel->set_option(ostj1939lib::J1939_OPTION_TP_PASSTHROUGH, 1))
            return ost::fail(code::hardware_not_responding, "Failed to set J1939 TP passthrough mode");
    }
    auto events = channel->open();
    if (!events) return ost::fail(code::hardware_not_responding, "Failed to open J1939 channel");
    std::unique_ptr<J1939Channel> replaced;
    {
        std::lock_guard guard(shared.channel_lock);
        replaced = std::exchange(shared.channel, std::move(channel));
    }
    return std::move(*events);
}

J1939Client::J1939Client(std::shared_ptr<J1939ClientShared> shared)
    : DeviceClient(std::move(shared)),
      rx_queue_(make_receive_queue(shared_->rx->rx_buffer,
                                   std::shared_ptr<const std::atomic<bool>>(shared_, &shared_->device_lost))) {}

void J1939Client::watch_device(const std::shared_ptr<ostbus::CanDevice>& device) {
    device_watch_ = ostbus::subscribe_fn(
        device->notifier(),
        [weak = std::weak_ptr<J1939ClientShared>(shared_)](const ostbus::CanDeviceEvent& event, std::uint32_t) {
            if (auto alive = weak.lock()) on_device_event(*alive, event);
        });
}

J1939Client::~J1939Client() { disconnect(); }

ost::Result<std::unique_ptr<J1939Client>> J1939Client::connect(J1939ConnectRequest request) {
    auto found = find_channel(request.filter);
    if (!found) return ost::fail(std::move(found).error());
    const ostbus::ChannelIdentity identity = *found;

    auto shared = std::make_shared<J1939ClientShared>();
    shared->client_id = request.client_id;
    shared->device_key = ostrel32::device_key(identity);
    shared->app_packetizing = request.app_packetizing;
    shared->hw_status = request.hw_status;
    shared->rx = std::make_shared<J1939RxContext>();
    shared->rx->hw_status = request.hw_status;
    shared->rx->device_key = shared->device_key;
    auto rx_buffer = MessageBuffer::create(request.rx_size, BufferDirection::Receive);
    if (!rx_buffer) return ost::fail(std::move(rx_buffer).error());
    auto tx_buffer = MessageBuffer::create(request.tx_size, BufferDirection::Transmit);
    if (!tx_buffer) return ost::fail(std::move(tx_buffer).error());
    shared->rx->rx_buffer = std::move(*rx_buffer);
    shared->tx_buffer = std::move(*tx_buffer);
    // A transfer never leaves a client whose application packetizes.
    const std::size_t longest = request.app_packetizing ? j1939_single_frame_record_max : j1939_send_record_max;
    // A transfer takes many passes of the transmit thread: one due at every pass (interval
    // 0) would be handed to the transport protocol faster than any transfer can leave.
    shared->broadcasts = make_broadcast_list(
        shared->tx_buffer, [longest](std::span<const std::uint8_t> message, std::chrono::milliseconds interval) {
            if (interval.count() == 0 && message.size() > j1939_single_frame_record_max) return false;
            return message.size() <= longest && decode_j1939_send_record(message).has_value();
        });

    // From here on a failure is cleaned up by the client's destructor: threads stopped
    // and joined, channel closed, device released.
    std::unique_ptr<J1939Client> client(new J1939Client(shared));
    const std::string rx_name = "RP1210 Rx thread for client " + std::to_string(request.client_id);

    if (const auto* rate = std::get_if<BitRateTiming>(&request.timing)) {
        const ostbus::BusTiming timing{rate->bit_rate, rate->sample_point, rate->bit_rate_tolerance,
                                       rate->sample_point_tolerance};
        auto opened = open_can_device(request.client_id, identity, timing, j1939_different_rate_code);
        if (!opened) return ost::fail(std::move(opened).error());
        {
            std::lock_guard guard(shared->device_lock);
            shared->device = *opened;
        }
        client->watch_device(*opened);
        auto events = open_j1939_channel(*shared, *opened);
        if (!events) return ost::fail(std::move(events).error());
        auto receiver = std::make_shared<EventReceiver>(std::move(*events));
        auto thread = start_named_thread(rx_name, [shared, receiver] { j1939_rx_loop(*shared, *receiver); });
        if (!thread) return ost::fail(code::out_of_memory, "Failed to spawn Rx thread");
        client->rx_thread_ = std::move(*thread);
    } else if (std::holds_alternative<AutomaticTiming>(request.timing)) {
        auto [outcome_sender, outcome_receiver] = ostj1939lib::make_queue<bool>();
        shared->timing_change_running.store(true);
        std::weak_ptr<J1939ClientShared> weak = shared;
        auto sender = std::make_shared<OutcomeSender>(std::move(outcome_sender));
        auto created =
            create_autobaud_device(identity, j1939_different_rate_code, [weak, sender](ostbus::EventKind kind) {
                if (auto alive = weak.lock()) on_autobaud_event(*alive, *sender, kind);
            });
        if (!created) return ost::fail(std::move(created).error());
        const std::shared_ptr<ostbus::CanDevice> device = created->device;
        {
            std::lock_guard guard(shared->device_lock);
            shared->device = device;
        }
        client->watch_device(device);
        bool found_already = false;
        {
            std::lock_guard guard(shared->autobaud_lock);
            if (shared->autobaud_ended) {
                // The detection ended before it could be stored: release it with the link.
                shared->finished_detection = std::move(created->detection);
                found_already = !shared->device_lost.load();
            } else {
                shared->autobaud = std::move(*created);
            }
        }
        if (found_already) {
            // The channel ran at a known timing and the device is up on it already (the
            // connect waited for that): the J1939 channel opens now, as at a fixed rate,
            // so the client works from the start.
            release_finished_detection(*shared);
            auto events = open_j1939_channel(*shared, device);
            if (!events) return ost::fail(std::move(events).error());
            shared->timing_change_running.store(false);
            auto receiver = std::make_shared<EventReceiver>(std::move(*events));
            auto thread = start_named_thread(rx_name, [shared, receiver] { j1939_rx_loop(*shared, *receiver); });
            if (!thread) return ost::fail(code::out_of_memory, "Failed to spawn Rx thread");
            client->rx_thread_ = std::move(*thread);
        } else {
            auto receiver = std::make_shared<OutcomeReceiver>(std::move(outcome_receiver));
            auto thread =
                start_named_thread(rx_name, [shared, receiver] { j1939_autobaud_rx_thread(shared, *receiver); });
            if (!thread) return ost::fail(code::out_of_memory, "Failed to spawn Rx thread");
            client->rx_thread_ = std::move(*thread);
        }
    } else {
        return ost::fail(code::command_not_supported, "Bit timing format not supported");
    }

    auto thread = start_named_thread("RP1210 Tx thread for client " + std::to_string(request.client_id),
                                     [shared] { j1939_tx_thread(shared); });
    if (!thread) return ost::fail(code::out_of_memory, "Failed to spawn Tx thread");
    client->tx_thread_ = std::move(*thread);

    if (!shared->hw_status->register_client(shared->device_key, protocol_j1939)) {
        return ost::fail(code::too_many_clients, "No room left in the hardware status table");
    }
    client->registered_ = true;
    client->connected_ = true;
    return client;
}

ost::Status J1939Client::send_message(std::span<const std::uint8_t> record) {
    if (shared_->timing_change_running.load() || !connected_)
        return ost::fail(code::bus_off, "Client not ready to send");
    if (shared_->device_lost.load()) return ost::fail(code::hardware_not_responding, "Device lost");
    if (auto checked = check_tx_buffer(*shared_->tx_buffer); !checked) return checked;
    {
        std::lock_guard guard(shared_->channel_lock);
        if (!shared_->channel || !shared_->channel->is_open())
            return ost::fail(code::bus_off, "Channel not open");
    }
    bool holds_address = false;
    bool source_lost = false;
    if (record.size() >= j1939_send_header) {
        J1939RxContext& rx = *shared_->rx;
        std::lock_guard guard(rx.claims_lock);
        for (const ClientClaim& c : rx.claims) {
            holds_address = holds_address || c.claimed;
            // An address lost to another node, or whose claim was refused, is no source.
            if (c.address == record[j1939_send_source] && !c.claimed) source_lost = true;
        }
    }
    if (record.size() < j1939_send_header) return ost::fail(code::message_too_large, "Message too short");
    // A lost source is what is wrong with any message from it, also one that would need a
    // transfer: without an address the client may send single frames only.
    if (source_lost) return ost::fail(code::address_lost, "Source address lost to another node");
    const std::size_t largest =
        holds_address && !shared_->app_packetizing ? j1939_send_record_max : j1939_single_frame_record_max;
    if (record.size() > largest) return ost::fail(code::message_too_large, "Message too long for the client");
    if (auto checked = check_fits_tx_buffer(*shared_->tx_buffer, record); !checked) return checked;

    const auto rate = std::exchange(pending_baud_, std::nullopt);
    J1939RxContext& rx = *shared_->rx;
    {
        // Queued and marked in one step, so the transmit thread tags this very message
        // (or a later one that empties the buffer), never one queued before it.
        std::lock_guard guard(rx.trigger_lock);
        if (!shared_->tx_buffer->push(record)) {
            pending_baud_ = rate;
            return ost::fail(code::tx_queue_full, "Transmit buffer full");
        }
        if (rate) rx.trigger = TriggerState::Queued;
    }
    if (rate && !start_baud_thread(*rate)) {
        std::lock_guard guard(rx.trigger_lock);
        rx.trigger = TriggerState::None;
    }
    return {};
}

bool J1939Client::start_baud_thread(std::uint32_t bit_rate) {
    // A thread of an earlier change has cleared the flag as its last step, or sends would
    // have been refused: joining it does not wait long.
    join_client_thread(baud_thread_, "baud change", shared_->client_id, log_target, "a bit-rate change");
    shared_->timing_change_running.store(true);
    auto thread = start_named_thread("rp1210-j1939-baud-" + std::to_string(shared_->client_id),
                                     [shared = shared_, bit_rate] { j1939_baud_thread(shared, bit_rate); });
    if (!thread) {
        logging::error(log_target, "Failed to spawn baud change thread for J1939 client ID {}", shared_->client_id);
        shared_->timing_change_running.store(false);
        return false;
    }
    baud_thread_ = std::move(*thread);
    return true;
}

ost::Result<std::shared_ptr<ReceiveQueue>> J1939Client::check_read() {
    if (shared_->timing_change_running.load() || !connected_)
        return ost::fail(code::bus_off, "Client not ready to read");
    if (shared_->device_lost.load()) return ost::fail(code::hardware_not_responding, "Device lost");
    MessageBuffer& rx = *shared_->rx->rx_buffer;
    if (auto checked = check_rx_buffer(rx); !checked) return ost::fail(std::move(checked).error());
    {
        std::lock_guard guard(shared_->channel_lock);
        if (!shared_->channel || !shared_->channel->is_open())
            return ost::fail(code::bus_off, "Channel not open");
    }
    return rx_queue_;
}

void J1939Client::pass_all() { reset_filters(shared_->rx->filters_lock, shared_->rx->filters, FilterMode::PassAll); }

void J1939Client::discard_all() {
    reset_filters(shared_->rx->filters_lock, shared_->rx->filters, FilterMode::DiscardAll);
}

void J1939Client::set_receive_enabled(bool enabled) { shared_->rx->receive_enabled.store(enabled); }

void J1939Client::disconnect() {
    if (!connected_) {
        // A connect that failed half-way: nothing was registered or handed out.
        if (!shared_->tx_stop.load()) stop();
        return;
    }
    stop();
    connected_ = false;
}

void J1939Client::drain_transmit() {
    if (shared_->device_lost.load()) return;
    const std::shared_ptr<ostbus::CanDevice> device = this->device();
    if (!device || !frames_can_leave(*device)) return;
    const auto transfer_frames = [&]() -> std::optional<std::size_t> {
        std::lock_guard guard(shared_->channel_lock);
        if (!shared_->channel || !shared_->channel->is_open()) return std::nullopt;
        return shared_->channel->transfer_frames_pending();
    };
    if (!transfer_frames()) return;
    shared_->drain.start();
    shared_->tx_buffer->wake_readers();
    join_client_thread(tx_thread_, "Tx", shared_->client_id, log_target);
    // Transfers end by their own rules, completed or aborted, while their frames go out; a
    // close ends them unsent. A transfer the peer holds sends nothing: that is no progress.
    std::optional<std::size_t> left = transfer_frames();
    while (left && *left > 0) {
        if (shared_->device_lost.load() || !frames_can_leave(*device) || shared_->drain.stalled()) {
            logging::error(log_target, "Disconnect of client ID {} ended a transfer in progress: {}",
                           shared_->client_id, unsent_reason(shared_->device_lost, device));
            return;
        }
        std::this_thread::sleep_for(transfer_poll);
        const std::optional<std::size_t> now_left = transfer_frames();
        if (now_left && *now_left < *left) shared_->drain.note_progress();
        left = now_left;
    }
    if (!left) return;
    flush_driver_queue(*device, shared_->drain, shared_->device_lost, shared_->client_id, log_target);
}

void J1939Client::stop() {
    const std::int32_t id = shared_->client_id;
    shared_->rx->rx_buffer->mark_disconnected();
    end_detection(shared_->autobaud_lock, shared_->autobaud, shared_->finished_detection);
    shared_->timing_change_running.store(false);
    pending_baud_.reset();
    {
        // A change still waiting for its message, or for the end of its transfer, gives up.
        std::lock_guard guard(shared_->rx->trigger_lock);
        if (shared_->rx->trigger != TriggerState::None) shared_->rx->trigger = TriggerState::Cancelled;
    }
    shared_->rx->trigger_changed.notify_all();
    // Bounded: cancelled, the change waits at most 3 s for the device and 1.25 s for the
    // claims of its addresses.
    join_client_thread(baud_thread_, "baud change", id, log_target);
    if (connected_) drain_transmit();

    const auto close_channel = [&] {
        std::lock_guard guard(shared_->channel_lock);
        if (!shared_->channel || !shared_->channel->is_open()) return;
        // Releases the channel's claims, takes the device off the bus and ends the event
        // queue, which ends the receive thread. The closed channel stays in the holder.
        if (auto closed = shared_->channel->close(); !closed) {
            logging::error(log_target, "Failed to close J1939 channel for client ID {}: {}", id,
                           closed.error().message);
        }
    };
    close_channel();

    // Both threads wait without a time limit while nothing is due: the stop ends their
    // waits, also where a failed close left the channel's event queue going.
    shared_->tx_stop.store(true);
    shared_->rx_stop.stop();
    shared_->tx_buffer->wake_readers();
    join_client_thread(rx_thread_, "Rx", id, log_target);
    join_client_thread(tx_thread_, "Tx", id, log_target);
    drop_unsent(*shared_->tx_buffer, shared_->drain, id, unsent_reason(shared_->device_lost, device()), log_target);
    // A channel that the detection's receive thread opened while the first close ran.
    close_channel();
    // A detection that ended while the receive thread stopped.
    release_finished_detection(*shared_);
    if (registered_) {
        shared_->hw_status->unregister_client(shared_->device_key, protocol_j1939);
        registered_ = false;
    }
    // The channel and the device go now, not with the client: a device reset opens the
    // channel again right after the disconnect.
    std::unique_ptr<ostj1939lib::J1939Channel> channel;
    {
        std::lock_guard guard(shared_->channel_lock);
        channel = std::move(shared_->channel);
    }
    channel.reset();
    device_watch_.unsubscribe();
    release_device();
}

}  // namespace ostrel32
