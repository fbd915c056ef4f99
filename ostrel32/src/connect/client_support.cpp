/*
 * Carries the work that the CAN and J1939 clients share between the RP1210 exports, the message
 * buffers and the ostbus device. Outgoing records and due broadcasts meet in one transmit buffer,
 * from which the transmit thread takes them one at a time. Incoming records leave through a queue
 * object that turns buffer errors and a lost device into result codes. The bit-rate,
 * exclusive-use, status and reset helpers check their conditions in a fixed order, and the first
 * one that fails decides the code the application gets. Locks belong to the caller and are passed
 * in; the detection is released after its lock has been let go.
 */
#include "connect/client_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "exports/result_codes.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

constexpr auto exclusive_limit = std::chrono::seconds(3);
// This status and the next one, when the reset probe meets them, mean that the channel is taken
// and answer 156; any other open failure answers 142.
constexpr std::int32_t driver_no_access = -31;
constexpr std::int32_t driver_no_channels = -5;

// Shares ownership of both the buffer and the flag, so a read that already holds the queue can
// finish even if the client is destroyed meanwhile.
class BufferReceiveQueue final : public ReceiveQueue {
public:
    BufferReceiveQueue(std::shared_ptr<MessageBuffer> buffer, std::shared_ptr<const std::atomic<bool>> device_lost)
        : buffer_(std::move(buffer)), device_lost_(std::move(device_lost)) {}

    ost::Result<std::size_t> pop(std::span<std::uint8_t> out, std::chrono::nanoseconds wait) override {
        auto popped = buffer_->pop(out, wait);
        if (popped) {
            // A length of 0 is either a plain time-out or a wake-up by mark_device_lost, and the
            // flag tells them apart. Records still in the buffer are delivered first, since a
            // length above 0 is returned without a look at the flag.
            if (*popped == 0 && device_lost_->load()) return ost::fail(code::hardware_not_responding, "Device lost");
            return *popped;
        }
        switch (popped.error()) {
            // Full and Lost give the application the same code; the text alone tells which of them
            // happened.
            case MessageBufferError::Full: return ost::fail(code::rx_queue_full, "Receive buffer overflowed");
            case MessageBufferError::Lost: return ost::fail(code::rx_queue_full, "Received messages were lost");
            case MessageBufferError::Corrupted: return ost::fail(code::rx_queue_corrupt, "Receive buffer corrupted");
            case MessageBufferError::OutputTooSmall:
                return ost::fail(code::message_too_large, "Buffer too small for the message");
            // Leaves the switch for the return below it, which also covers an error value without
            // a case, so each path answers something.
            case MessageBufferError::Disconnected: break;
        }
        return ost::fail(code::client_disconnected, "Client disconnected");
    }

private:
    std::shared_ptr<MessageBuffer> buffer_;
    std::shared_ptr<const std::atomic<bool>> device_lost_;
};

}  // namespace

std::shared_ptr<ReceiveQueue> make_receive_queue(std::shared_ptr<MessageBuffer> buffer,
                                                 std::shared_ptr<const std::atomic<bool>> device_lost) {
    return std::make_shared<BufferReceiveQueue>(std::move(buffer), std::move(device_lost));
}

void mark_device_lost(std::atomic<bool>& device_lost, MessageBuffer& rx_buffer) {
    // The flag must be set before the wake-up. In the other order a woken reader could find it
    // still false and report an ordinary empty read.
    device_lost.store(true);
    rx_buffer.wake_readers();
}

void join_client_thread(std::optional<std::thread>& thread, std::string_view which, std::int32_t client_id,
                        std::string_view log_target, std::string_view occasion) {
    // An empty optional means the thread was never started or was already let go of, so a repeated
    // call does nothing.
    if (!thread) return;
    // The failures a join would meet are told before the system is asked: a thread that
    // stops the client it runs for cannot wait for its own end.
    std::error_code failure;
    if (!thread->joinable()) {
        failure = std::make_error_code(std::errc::invalid_argument);
    } else if (thread->get_id() == std::this_thread::get_id()) {
        failure = std::make_error_code(std::errc::resource_deadlock_would_occur);
    } else {
        // The system can still refuse the join. The exception is kept as an error code, so the
        // caller's shutdown goes on to its remaining steps.
        try {
            thread->join();
        } catch (const std::system_error& e) {
            failure = e.code();
        }
    }
    if (failure) {
        logging::error(log_target, "Failed to join {} thread during {} for client ID {}: {}", which, occasion,
                       client_id, failure.message());
        // A thread that is still joinable would end the process when it is let go of: it
        // is left to end by itself instead.
        if (thread->joinable()) thread->detach();
    }
    // By now the thread is joined, detached or was never joinable, so destroying the object cannot
    // terminate the process.
    thread.reset();
}

std::chrono::nanoseconds queue_due_broadcasts(std::mutex& lock, BroadcastList& list, MessageBuffer& tx_buffer,
                                              std::chrono::nanoseconds longest, std::string_view log_target) {
    // Held through the pushes as well: whoever changes the list under this lock waits until the
    // repetitions due now are queued.
    std::lock_guard guard(lock);
    const auto now = platform::monotonic_now();
    const BroadcastList::Due due = list.take_due(now);
    for (const auto& message : due.messages) {
        // A repetition that does not fit is skipped; the next one takes its place.
        if (!tx_buffer.push(message)) logging::debug(log_target, "Tx buffer full, broadcast message skipped");
    }
    if (!due.next_due) return longest;
    // Uses the same `now` as take_due. With `longest` at 100 ms, a broadcast due in 30 ms gives 30
    // ms, one due in 250 ms gives 100 ms, and one already past due gives zero instead of a
    // negative wait. `longest` must not be negative, as std::clamp needs ordered bounds.
    return std::clamp<std::chrono::nanoseconds>(*due.next_due - now, std::chrono::nanoseconds::zero(), longest);
}

std::optional<std::uint32_t> command_bit_rate(std::uint8_t rate_byte) {
    switch (rate_byte) {
        case 4: return 125000;
        case 5: return 250000;
        case 6: return 500000;
        case 7: return 1000000;
        default: return std::nullopt;
    }
}

std::uint32_t whole_bit_rate(double bit_rate) {
    const double rounded = std::round(bit_rate);
    if (!(rounded > 0)) return 0;  // also NaN
    // Tested before the cast, because converting a double outside the target's range is undefined.
    // Within the range 499999.6 becomes 500000, and 0.4 has already become 0 above.
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rounded);
}

ost::Status request_exclusive_use(std::int32_t client_id, HwStatusTable& hw_status, std::uint32_t device_key,
                                  std::uint32_t protocol, const std::shared_ptr<ostbus::CanDevice>& device) {
    // A count of 1 passes, which leaves room for the asking client itself. This test comes before
    // the device test, so 156 wins when both would fail.
    if (hw_status.client_counts(device_key, protocol).first >= 2)
        return ost::fail(code::multiple_clients, "Other clients use the device");
    if (!device) return ost::fail(code::hardware_not_responding, "No device");
    const ostbus::CanDeviceConfig before = device->config();
    // Granted once, it stays for the life of the device: asking again changes nothing.
    if (before.exclusive) return {};

    using Waiter = ostbus::CapturingEventWaiter<ostbus::CanDeviceEvent>;
    // Created before the configuration changes, so that an Up or Busy published during the
    // reopening is not missed.
    const auto waiter = Waiter::create("rp1210_excl_" + std::to_string(client_id), device->notifier(),
                                       {ostbus::EventKind::Up, ostbus::EventKind::Busy});
    ostbus::CanDeviceConfig wanted = before;
    wanted.exclusive = true;
    device->set_config(wanted);
    const auto event = waiter->wait_event(exclusive_limit);
    // Busy and no event within the limit both count as a refusal and fall through to the restoring
    // below.
    if (event && event->kind() == ostbus::EventKind::Up) return {};
    // Refused: the device goes back to shared use instead of waiting for the channel to
    // become free, so the client keeps its channel.
    device->set_config(before);
    return ost::fail(code::multiple_clients, "Exclusive use refused");
}

ost::Result<ostbus::ChannelIdentity> find_channel(const ostbus::ChannelFilter& filter) {
    auto channels = ostbus::NetworkSystem::instance().list_channels(filter);
    if (!channels) return ost::fail(code::invalid_device, "Failed to list interfaces");
    if (channels->empty()) return ost::fail(code::invalid_device, "Failed to find device");
    return channels->front();
}

ost::Status check_tx_buffer(MessageBuffer& tx_buffer) {
    if (tx_buffer.is_corrupted()) {
        // Records still waiting to be sent are given up here; the caller learns of it through the
        // failure.
        tx_buffer.clear();
        return ost::fail(code::tx_queue_corrupt, "Transmit buffer corrupted");
    }
    return {};
}

// Compares with what the buffer could hold at best, not with its present free space, so a record
// that passes can still find the buffer full.
ost::Status check_fits_tx_buffer(const MessageBuffer& tx_buffer, std::span<const std::uint8_t> record) {
    if (tx_buffer.ever_holds(record.size())) return {};
    return ost::fail(code::message_too_large, fmt::format("Message of {} bytes larger than the transmit buffer of {}",
                                                          record.size(), tx_buffer.capacity()));
}

BroadcastList make_broadcast_list(
    std::shared_ptr<const MessageBuffer> tx_buffer,
    std::function<bool(std::span<const std::uint8_t> message, std::chrono::milliseconds interval)> sendable) {
    // The check owns its captures, so the list may use it long after this call. The size is tested
    // first: an oversized message answers 141 even if `sendable` would refuse it too.
    return BroadcastList([tx_buffer = std::move(tx_buffer), sendable = std::move(sendable)](
                             std::span<const std::uint8_t> message, std::chrono::milliseconds interval) -> ost::Status {
        if (auto fits = check_fits_tx_buffer(*tx_buffer, message); !fits) return fits;
        if (!sendable(message, interval)) return ost::fail(code::invalid_command, "Broadcast message cannot be sent");
        return {};
    });
}

ost::Status check_rx_buffer(MessageBuffer& rx_buffer) {
    if (rx_buffer.is_corrupted()) {
        rx_buffer.clear();
        return ost::fail(code::rx_queue_corrupt, "Receive buffer corrupted");
    }
    // Reached only by a buffer that is not corrupted, so 140 takes precedence over 139. The
    // overflow also costs the records still queued, as the buffer is emptied before the answer.
    if (rx_buffer.take_overflow()) {
        rx_buffer.clear();
        return ost::fail(code::rx_queue_full, "Receive buffer overflowed");
    }
    return {};
}

void end_detection(std::mutex& lock, std::optional<AutoBaudLink>& running, std::shared_ptr<void>& finished) {
    std::optional<AutoBaudLink> link;
    std::shared_ptr<void> done;
    {
        std::lock_guard guard(lock);
        // std::exchange leaves the optional empty, where a plain move would leave it engaged with
        // moved-from contents. A second call therefore finds nothing to stop.
        link = std::exchange(running, std::nullopt);
        done = std::exchange(finished, nullptr);
    }
    // Released outside the lock: the detection's callbacks take it.
    if (link) link->subscription.unsubscribe();
    // Follows the unsubscribe, so the detection is let go of when its events no longer lead back
    // to this client.
    link.reset();
    done.reset();
}

std::optional<std::span<const std::uint8_t>> next_send_record(std::mutex& lock, BroadcastList& list,
                                                              MessageBuffer& tx_buffer, std::span<std::uint8_t> area,
                                                              std::chrono::nanoseconds longest,
                                                              std::chrono::nanoseconds failure_pause,
                                                              std::string_view log_target) {
    // Broadcasts are queued first, so one due now can be taken by this very call. With one due in
    // 40 ms and `longest` at 500 ms, the pop waits at most 40 ms, and the next call queues it.
    const auto wait = queue_due_broadcasts(lock, list, tx_buffer, longest, log_target);
    return take_send_record(tx_buffer, area, wait, failure_pause, log_target);
}

std::optional<std::span<const std::uint8_t>> take_send_record(MessageBuffer& tx_buffer, std::span<std::uint8_t> area,
                                                              std::chrono::nanoseconds wait,
                                                              std::chrono::nanoseconds failure_pause,
                                                              std::string_view log_target) {
    auto popped = tx_buffer.pop(area, wait);
    if (!popped) {
        logging::error(log_target, "Tx buffer error: {}", popped.error());
        std::this_thread::sleep_for(failure_pause);
        return std::nullopt;
    }
    if (*popped == 0) return std::nullopt;
    // A view into the caller's `area`, not a copy: it must be used before `area` is filled again.
    return std::span<const std::uint8_t>(area.data(), *popped);
}

std::uint32_t device_connection_speed(ostbus::CanDevice& device, std::string_view log_target) {
    if (!device.is_open()) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: The CanDevice is not open");
        return 0;
    }
    auto params = device.bus_params();
    if (!params) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: Failed to read bus timing");
        return 0;
    }
    // CAN FD timing has a second rate for the data phase, which the single number of this answer
    // cannot express.
    if (params->config.is_fd()) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: The bus timing is not a CC timing: {}",
                       params->config);
        return 0;
    }
    return whole_bit_rate(params->config.nominal.bit_rate);
}

void write_connection_speed(std::span<std::uint8_t> data, std::uint32_t speed) {
    const std::string text = std::to_string(speed);  // at most 10 digits
    // The extra byte is the terminating zero that c_str() guarantees: 250000 takes 7 bytes. The
    // size of `data` is not tested here, and bytes after the zero keep their old contents.
    std::memcpy(data.data(), text.c_str(), text.size() + 1);
}

ost::Result<std::optional<BaudRequest>> check_baud_command(std::span<const std::uint8_t> data, bool ready,
                                                           HwStatusTable& hw_status, std::uint32_t device_key,
                                                           std::uint32_t protocol,
                                                           const std::shared_ptr<ostbus::CanDevice>& device,
                                                           std::string_view log_target, bool note_same_rate) {
    const auto refused = [] { return ost::fail(code::invalid_command, "Invalid command data"); };
    // Must come first, because bytes 0 and 1 are read further down.
    if (data.size() < 2) return refused();
    if (!ready) return ost::fail(code::bus_off, "Client not ready for a bit-rate change");
    if (hw_status.client_counts(device_key, protocol).first > 1)
        return ost::fail(code::multiple_clients, "Other clients use the device");
    const std::uint8_t form = data[0];
    const auto rate = command_bit_rate(data[1]);
    // Form 0 asks for the change now, form 1 after the next message. An unknown form or rate byte
    // is refused before the device is touched.
    if (form > 1 || !rate) return refused();
    if (!device) {
        logging::debug(log_target, "Set_CAN_Baud: There is no can device");
        return ost::fail(code::hardware_not_responding, "No device");
    }
    auto params = device->bus_params();
    if (!params) {
        logging::debug(log_target, "Set_CAN_Baud: Failed to read bus timing");
        return ost::fail(code::hardware_not_responding, "Bus timing unavailable");
    }
    if (params->config.is_fd()) {
        logging::debug(log_target, "Set_CAN_Baud: The bus timing is not a CC timing: {}", params->config);
        return refused();
    }
    // The device's rate is a double, so it is compared with a tolerance: 499999.6 counts as
    // 500000, as they differ by less than 1 bit/s.
    if (std::fabs(params->config.nominal.bit_rate - static_cast<double>(*rate)) < 1.0) {
        if (note_same_rate) logging::debug(log_target, "Set_CAN_Baud: Baudrate already at requested speed: {}", *rate);
        // A success that holds an empty optional: the caller must tell it from a failure and from
        // a request to carry out.
        return std::optional<BaudRequest>{};
    }
    // For example, the bytes 1 and 6 on a device at 250000 give a change to 500000 after the next
    // message.
    return std::optional<BaudRequest>{BaudRequest{form == 1, *rate}};
}

ost::Result<std::uint64_t> device_firmware_version(const std::shared_ptr<ostbus::CanDevice>& device) {
    if (!device || !device->is_open()) return ost::fail(code::hardware_not_responding, "No open device");
    auto version = device->firmware_version();
    if (!version) return ost::fail(code::hardware_not_responding, "Firmware version unavailable");
    return *version;
}

ost::Result<std::uint32_t> device_bus_type(const std::shared_ptr<ostbus::CanDevice>& device) {
    if (!device) return ost::fail(code::hardware_not_responding, "No device");
    // Asked without testing whether the device is open, unlike the firmware version; a query that
    // fails answers 142 as well.
    auto type = device->bus_type();
    if (!type) return ost::fail(code::hardware_not_responding, "Bus type unavailable");
    return *type;
}

void device_status_bytes(const std::shared_ptr<ostbus::CanDevice>& device, HwStatusTable& hw_status,
                         std::uint32_t device_key, std::span<std::uint8_t, 64> area) {
    // `area` is not written at all here, so the zeros of a client without a device have to come
    // from the caller.
    if (!device) return;
    DeviceBusState state;
    // A query that fails leaves its field at the default of DeviceBusState, and the status bytes
    // are still filled from the rest.
    if (auto type = device->bus_type()) state.bus_type = static_cast<std::int32_t>(*type);
    if (auto status = device->read_status()) state.bus_status = *status;
    hw_status.status_bytes(state, device_key, area.data());
}

ost::Result<ChannelProbe> device_reset_probe(const std::shared_ptr<ostbus::CanDevice>& device) {
    if (!device) return ost::fail(code::hardware_not_responding, "No device");
    // Copies the identity so the probe can run after the client has released its device. Holding
    // the device instead could keep the channel open and get the exclusive opening refused.
    ChannelProbe probe = [identity = device->identity()]() -> ost::Status {
        ostbus::BusSettings settings;
        settings.config = ostbus::BusConfig::classic(ostbus::BusTiming{250000, 0.875, 0.001, 0.001});
        settings.exclusive = true;
        auto handle = ostbus::NetworkSystem::instance().open_channel(
            settings, identity, ostbus::CanOpenFlags(ostbus::CanOpenFlags::EXCLUSIVE));
        if (!handle) {
            const std::int32_t status = handle.error().value;
            if (status == driver_no_access || status == driver_no_channels)
                return ost::fail(code::multiple_clients, "Channel in use");
            return ost::fail(code::hardware_not_responding, "Channel cannot be opened");
        }
        // Closed at once, since a successful opening is all the probe has to show and the channel
        // must be free again for the clients.
        handle->close();
        return {};
    };
    return probe;
}

}  // namespace ostrel32
