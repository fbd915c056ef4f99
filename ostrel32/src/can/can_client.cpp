#include "can/can_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "can/can_baud_change.hpp"
#include "connect/client_support.hpp"
#include "connect/connect.hpp"
#include "connect/device_key.hpp"
#include "exports/result_codes.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace ostrel32 {
namespace {

using ostbus::CanMsgFlags;

constexpr std::string_view log_target = "ostrel32::can_client";
constexpr std::uint32_t protocol_can = 0;
constexpr auto retry_pause = std::chrono::milliseconds(10);
// The transmit thread waits for a record until the next broadcast is due, without limit
// when none is: queuing a record, changing the broadcasts and disconnecting wake it.
constexpr auto tx_wait = MessageBuffer::no_limit;
constexpr std::int32_t driver_tx_buffer_full = -13;

// Drop masks by IDSIZE: transmit acknowledgements (echo off) and error frames always;
// 29-bit frames for IDSIZE 11, 11-bit frames for IDSIZE 29.
ost::Result<std::uint32_t> drop_mask_for(const std::optional<std::uint8_t>& id_size) {
    constexpr std::uint32_t base = CanMsgFlags::TXACK | CanMsgFlags::ERROR_FRAME;
    if (!id_size) return base;
    if (*id_size == 11) return base | CanMsgFlags::EXT;
    if (*id_size == 29) return base | CanMsgFlags::STD;
    return ost::fail(code::invalid_protocol, "Invalid ID size specified in protocol");
}

// The receive callback: runs on the device's read thread for every batch it publishes.
// The batch is filtered under one hold of the filter lock and its records go into the
// receive buffer together.
void on_frames(CanClientShared& shared, const ostbus::CanDeviceEvent& event) {
    if (shared.autobaud_running.load()) return;
    const auto& frames = event.frames();
    if (frames.empty()) return;
    shared.hw_status->mark_traffic(shared.device_key);
    if (!shared.receive_enabled.load()) return;
    const std::uint32_t drop_mask = shared.drop_mask.load();
    const bool echo = (drop_mask & CanMsgFlags::TXACK) == 0;
    std::array<std::uint8_t, can_receive_record_max> record;
    {
        std::lock_guard guard(shared.filters_lock);
        ReceiveScratch& scratch = shared.rx_scratch;
        for (const ostbus::CanMessage& frame : frames) {
            // The driver dropped frames before this one: the loss goes in between what came
            // before and this frame, so the reader learns of the gap exactly where it lies,
            // and with the records before it (a loss at the end of a burst is there when its
            // last record is). A client that discards everything is not told.
            if (frame.flag.any(driver_overrun_flags) && shared.filters.mode != FilterMode::DiscardAll) {
                scratch.note_loss();
            }
            if (frame.flag.any(drop_mask)) continue;
            if (!passes(shared.filters, frame)) continue;
            const std::size_t length = receive_record_length(frame, echo);
            if (length > record.size()) {
                logging::error(log_target, "Buffer too small for {} CAN message: required {}, got {}",
                               frame.flag.any(CanMsgFlags::EXT) ? "extended" : "standard", length, record.size());
                continue;
            }
            build_receive_record(frame, echo, record);
            scratch.records.insert(scratch.records.end(), record.begin(), record.begin() + length);
            scratch.lengths.push_back(static_cast<std::uint16_t>(length));
        }
        scratch.flush(*shared.rx_buffer);
    }
}

// Every event the client's device publishes: its frames, and the loss of its channel.
void on_device_event(CanClientShared& shared, const ostbus::CanDeviceEvent& event) {
    switch (event.kind()) {
        case ostbus::EventKind::Payload:
            note_acknowledged(shared.drain, event);
            on_frames(shared, event);
            break;
        case ostbus::EventKind::Missing:
            mark_device_lost(shared.device_lost, *shared.rx_buffer);
            break;
        default:
            break;
    }
}

// The detection callback: the detection ended, found or failed.
void on_autobaud_event(CanClientShared& shared, ostbus::EventKind kind) {
    if (kind != ostbus::EventKind::Up && kind != ostbus::EventKind::AutoBaudFailed) return;
    if (kind == ostbus::EventKind::AutoBaudFailed) shared.device_lost.store(true);
    std::optional<AutoBaudLink> link;
    {
        std::lock_guard guard(shared.autobaud_lock);
        shared.autobaud_running.store(false);
        link = std::exchange(shared.autobaud, std::nullopt);
        if (!link) return;  // ended before the connect stored it; the connect releases it
        // This runs on one of the detection's threads; the detection is released by the
        // transmit thread or the disconnect, which may wait for those threads.
        shared.finished_detection = std::move(link->detection);
    }
    link->subscription.unsubscribe();
}

std::shared_ptr<void> take_finished_detection(CanClientShared& shared) {
    std::lock_guard guard(shared.autobaud_lock);
    return std::exchange(shared.finished_detection, nullptr);
}

// One attempt to write `frame`. A full driver buffer and a device that is down are worth
// another try; any other failure loses the frame and marks the device lost.
CanWriteOutcome try_write(CanClientShared& shared, ostbus::CanDevice& device, const ostbus::CanMessage& frame) {
    auto written = device.write(frame);
    if (written) return CanWriteOutcome::Written;
    const ostbus::DriverStatus status = written.error();
    if (status.value == driver_tx_buffer_full) {
        logging::debug(log_target, "Driver Tx buffer overflow, retrying in 10 ms");
    } else if (device.is_open()) {
        logging::error(log_target, "Hardware error during CAN write: {}", ostbus::to_string(status));
        shared.device_lost.store(true);
        return CanWriteOutcome::Lost;
    } else {
        logging::debug(log_target, "CAN bus is down while sending ({}), retrying", ostbus::to_string(status));
    }
    return CanWriteOutcome::Retry;
}

// Writes `frame`, trying again while it is worth it; false when the thread is to end. While
// the client disconnects, a written frame is progress of the drain, and a frame that cannot
// leave (the bus is down, or none of the client's frames leaves any more) is dropped and
// ends the thread.
bool write_frame(CanClientShared& shared, ostbus::CanDevice& device, const ostbus::CanMessage& frame) {
    while (!shared.tx_stop.load()) {
        const CanWriteOutcome outcome = try_write(shared, device, frame);
        if (outcome == CanWriteOutcome::Written && shared.drain.started()) shared.drain.note_progress();
        if (outcome != CanWriteOutcome::Retry) return true;
        if (shared.drain.started() && (shared.drain.stalled() || !frames_can_leave(device))) {
            shared.drain.note_dropped();
            return false;
        }
        std::this_thread::sleep_for(retry_pause);
    }
    return false;
}

// The body of "rp1210-tx-<id>": takes send records out of the transmit buffer, with the
// due broadcasts, and writes them to the device on this thread, until the client stops it.
// From taking a record out to its end (written or dropped) it holds `tx_order_lock`, so
// that a send never writes past a record that this thread has taken but not written.
void can_tx_thread(std::shared_ptr<CanClientShared> shared, std::shared_ptr<ostbus::CanDevice> device) {
    // Room for any record the buffer can hold: a record too long for a send record (a
    // broadcast message, say) is taken out and dropped as undecodable rather than left at
    // the head, where it would hold up every record behind it.
    std::vector<std::uint8_t> area(MessageBuffer::max_record_size);
    while (!shared->tx_stop.load()) {
        take_finished_detection(*shared).reset();
        wait_while_held(*shared);
        // Once the client disconnects, the records queued go without further broadcasts,
        // and the thread ends when none is left or none can leave.
        const bool draining = shared->drain.started();
        if (draining && shared->device_lost.load()) return;
        if (shared->autobaud_running.load() || !device->is_open()) {
            if (draining) return;
            std::this_thread::sleep_for(retry_pause);
            continue;
        }
        if (!draining) {
            const auto wait = queue_due_broadcasts(shared->broadcasts_lock, shared->broadcasts, *shared->tx_buffer,
                                                   tx_wait, log_target);
            if (!shared->tx_buffer->wait_for_record(wait)) continue;
        }
        std::lock_guard order(shared->tx_order_lock);
        const auto record = take_send_record(*shared->tx_buffer, area, std::chrono::nanoseconds::zero(), retry_pause,
                                             log_target);
        if (!record) {
            if (draining) return;
            continue;
        }
        const auto frame = decode_send_record(*record);
        if (!frame) {
            logging::error(log_target, "Failed to deserialize Tx message");
            continue;
        }
        if (!write_frame(*shared, *device, *frame)) return;
    }
}

}  // namespace

CanClient::CanClient(std::shared_ptr<CanClientShared> shared)
    : DeviceClient(std::move(shared)),
      rx_queue_(make_receive_queue(shared_->rx_buffer,
                                   std::shared_ptr<const std::atomic<bool>>(shared_, &shared_->device_lost))) {}

CanClient::~CanClient() { disconnect(); }

ost::Result<std::unique_ptr<CanClient>> CanClient::connect(CanConnectRequest request) {
    auto found = find_channel(request.filter);
    if (!found) return ost::fail(std::move(found).error());
    const ostbus::ChannelIdentity identity = *found;

    auto shared = std::make_shared<CanClientShared>();
    shared->device_key = ostrel32::device_key(identity);
    shared->client_id = request.client_id;
    shared->hw_status = request.hw_status;

    // Whatever was made so far is released when a later step fails: the detection ends
    // with the link, the device with its last reference.
    std::shared_ptr<ostbus::CanDevice> device;
    std::optional<AutoBaudLink> link;
    if (std::holds_alternative<AutomaticTiming>(request.timing)) {
        shared->autobaud_running.store(true);
        std::weak_ptr<CanClientShared> weak = shared;
        auto created = create_autobaud_device(identity, can_different_rate_code, [weak](ostbus::EventKind kind) {
            if (auto alive = weak.lock()) on_autobaud_event(*alive, kind);
        });
        if (!created) return ost::fail(std::move(created).error());
        device = created->device;
        link = std::move(*created);
    } else if (const auto* rate = std::get_if<BitRateTiming>(&request.timing)) {
        const ostbus::BusTiming timing{rate->bit_rate, rate->sample_point, rate->bit_rate_tolerance,
                                       rate->sample_point_tolerance};
        auto opened = open_can_device(request.client_id, identity, timing, can_different_rate_code);
        if (!opened) return ost::fail(std::move(opened).error());
        device = std::move(*opened);
    } else {
        return ost::fail(code::command_not_supported, "Bit timing format not supported");
    }

    auto rx_buffer = MessageBuffer::create(request.rx_size, BufferDirection::Receive);
    if (!rx_buffer) return ost::fail(std::move(rx_buffer).error());
    auto tx_buffer = MessageBuffer::create(request.tx_size, BufferDirection::Transmit);
    if (!tx_buffer) return ost::fail(std::move(tx_buffer).error());
    shared->rx_buffer = std::move(*rx_buffer);
    shared->tx_buffer = std::move(*tx_buffer);
    shared->broadcasts =
        make_broadcast_list(shared->tx_buffer, [](std::span<const std::uint8_t> message, std::chrono::milliseconds) {
            return decode_send_record(message).has_value();
        });

    auto drop_mask = drop_mask_for(request.id_size);
    if (!drop_mask) return ost::fail(std::move(drop_mask).error());
    shared->drop_mask.store(*drop_mask);
    // Echo is off: nothing looks at the driver's acknowledgements of this client's frames.
    device->set_tx_acks(false);

    std::unique_ptr<CanClient> client(new CanClient(shared));
    if (link) {
        std::lock_guard guard(shared->autobaud_lock);
        if (shared->autobaud_running.load()) {
            shared->autobaud = std::move(link);
        } else {
            // The detection ended before it could be stored: release it with the link.
            shared->finished_detection = std::move(link->detection);
        }
    }
    client->rx_subscriptions_.push_back(ostbus::subscribe_fn(
        device->notifier(),
        [weak = std::weak_ptr<CanClientShared>(shared)](const ostbus::CanDeviceEvent& event, std::uint32_t) {
            if (auto alive = weak.lock()) on_device_event(*alive, event);
        }));

    auto thread = platform::start_thread("rp1210-tx-" + std::to_string(request.client_id),
                                         [shared, device] { can_tx_thread(shared, device); });
    if (!thread) return ost::fail(code::out_of_memory, "Failed to spawn Tx thread");
    client->tx_thread_ = std::move(*thread);
    {
        std::lock_guard guard(shared->device_lock);
        shared->device = std::move(device);
    }
    client->connected_ = true;
    if (!shared->hw_status->register_client(shared->device_key, protocol_can)) {
        client->disconnect();
        return ost::fail(code::too_many_clients, "No room left in the hardware status table");
    }
    client->registered_ = true;
    return client;
}

ost::Status CanClient::send_message(std::span<const std::uint8_t> record) {
    if (shared_->autobaud_running.load() || shared_->baud_change_running.load() || !connected_)
        return ost::fail(code::bus_off, "Client not ready to send");
    if (shared_->device_lost.load()) return ost::fail(code::hardware_not_responding, "Device lost");
    if (auto checked = check_tx_buffer(*shared_->tx_buffer); !checked) return checked;
    if (auto checked = check_send_record(record); !checked) return checked;
    // Also a record that could go to the driver at once: whether it is taken must not
    // depend on the moment.
    if (auto checked = check_fits_tx_buffer(*shared_->tx_buffer, record); !checked) return checked;
    switch (write_now(record)) {
        case CanWriteOutcome::Written:
            break;
        case CanWriteOutcome::Lost:
            // The driver refused the frame as the transmit thread's rules say: it is lost,
            // and with it the device.
            return ost::fail(code::hardware_not_responding, "Hardware error during CAN write");
        case CanWriteOutcome::Retry:
            if (!shared_->tx_buffer->push(record)) return ost::fail(code::tx_queue_full, "Transmit buffer full");
            break;
    }
    start_pending_baud_change();
    return {};
}

CanWriteOutcome CanClient::write_now(std::span<const std::uint8_t> record) {
    // Straight to the driver on this thread when nothing is waiting before the record:
    // the transmit buffer is empty and the transmit thread is not between taking a record
    // and writing it. Otherwise, or when the write is to be tried again, the record is
    // queued and the transmit thread writes it in turn.
    std::unique_lock order(shared_->tx_order_lock, std::try_to_lock);
    if (!order.owns_lock() || !shared_->tx_buffer->empty()) return CanWriteOutcome::Retry;
    const std::shared_ptr<ostbus::CanDevice> device = this->device();
    if (!device || !device->is_open()) return CanWriteOutcome::Retry;
    const auto frame = decode_send_record(record);
    if (!frame) return CanWriteOutcome::Retry;  // checked already; the transmit thread reports it
    return try_write(*shared_, *device, *frame);
}

void CanClient::start_pending_baud_change() {
    const auto rate = std::exchange(pending_baud_, std::nullopt);
    if (!rate) return;
    // A thread of an earlier change has cleared the flag as its last step, or sends would
    // have been refused: joining it does not wait.
    join_client_thread(baud_thread_, "baud change", shared_->client_id, log_target, "a bit-rate change");
    shared_->baud_change_running.store(true);
    auto thread = platform::start_thread("rp1210-baud-" + std::to_string(shared_->client_id),
                                         [shared = shared_, bit_rate = *rate] { can_baud_thread(shared, bit_rate); });
    if (!thread) {
        logging::error(log_target, "Failed to spawn baud change thread for client ID {}", shared_->client_id);
        shared_->baud_change_running.store(false);
        return;
    }
    baud_thread_ = std::move(*thread);
}

ost::Result<std::shared_ptr<ReceiveQueue>> CanClient::check_read() {
    if (shared_->autobaud_running.load() || !connected_) return ost::fail(code::bus_off, "Client not ready to read");
    if (shared_->device_lost.load()) return ost::fail(code::hardware_not_responding, "Device lost");
    MessageBuffer& rx = *shared_->rx_buffer;
    if (auto checked = check_rx_buffer(rx); !checked) return ost::fail(std::move(checked).error());
    return rx_queue_;
}

void CanClient::pass_all() { reset_filters(shared_->filters_lock, shared_->filters, FilterMode::PassAll); }

void CanClient::discard_all() { reset_filters(shared_->filters_lock, shared_->filters, FilterMode::DiscardAll); }

void CanClient::set_receive_enabled(bool enabled) { shared_->receive_enabled.store(enabled); }

void CanClient::disconnect() {
    if (!connected_) return;
    shared_->rx_buffer->mark_disconnected();
    end_detection(shared_->autobaud_lock, shared_->autobaud, shared_->finished_detection);
    shared_->autobaud_running.store(false);
    shared_->baud_change_running.store(false);
    pending_baud_.reset();
    // Bounded: the change waits at most 3 s at each of its steps.
    join_client_thread(baud_thread_, "baud change", shared_->client_id, log_target);

    // What the client accepted leaves first: the transmit thread sends what its buffer
    // holds and ends by itself, unless the device can take nothing more. The driver's
    // acknowledgements show the frames it holds leaving: with echo off they are asked for
    // now, and dropped as before.
    const std::shared_ptr<ostbus::CanDevice> device = this->device();
    const bool can_send = device && !shared_->device_lost.load() && frames_can_leave(*device);
    if (can_send) {
        device->set_tx_acks(true);
        shared_->drain.start();
    } else {
        shared_->tx_stop.store(true);
        {
            // A transmit thread held by a change sees the stop under the hold's lock.
            std::lock_guard guard(shared_->tx_pause_lock);
        }
        shared_->tx_pause_changed.notify_all();
    }
    shared_->tx_buffer->wake_readers();
    join_client_thread(tx_thread_, "Tx", shared_->client_id, log_target);
    shared_->tx_stop.store(true);
    if (can_send && !shared_->device_lost.load()) {
        flush_driver_queue(*device, shared_->drain, shared_->device_lost, shared_->client_id, log_target);
    }
    drop_unsent(*shared_->tx_buffer, shared_->drain, shared_->client_id, unsent_reason(shared_->device_lost, device),
                log_target);

    // The transmit thread may have kept a finished detection for release.
    take_finished_detection(*shared_).reset();
    rx_subscriptions_.clear();
    release_device();
    if (registered_) shared_->hw_status->unregister_client(shared_->device_key, protocol_can);
    registered_ = false;
    connected_ = false;
}

}  // namespace ostrel32
