/*
 * Provides the buffer, broadcast and device handling that client kinds share, and turns buffer and
 * driver failures into RP1210 codes. Received records reach a reader through a queue object
 * wrapped around the message buffer; broadcasts go the other way, moved into the transmit buffer
 * when due. The device functions work on a shared pointer that may be empty and settle that case
 * before using it. Locks, lists, buffers and the status table all belong to the caller, so nothing
 * is remembered here between calls.
 */
#include "client_support.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ostbus/network_system/network_system.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "result_codes.hpp"

namespace ostrel32 {
namespace {

constexpr auto exclusive_limit = std::chrono::seconds(3);
// The two driver status values that device_reset_probe reports as a channel in use; any other
// status counts as hardware not responding.
constexpr std::int32_t driver_no_access = -31;
constexpr std::int32_t driver_no_channels = -5;

// Shares ownership of the buffer, so the buffer lives on for as long as a reader holds the queue,
// even when the client has let go of it.
class BufferReceiveQueue final : public ReceiveQueue {
public:
    explicit BufferReceiveQueue(std::shared_ptr<MessageBuffer> buffer) : buffer_(std::move(buffer)) {}

    ost::Result<std::size_t> pop(std::span<std::uint8_t> out, std::chrono::nanoseconds wait) override {
        auto popped = buffer_->pop(out, wait);
        if (popped) return *popped;
        switch (popped.error()) {
            case MessageBufferError::Full: return ost::fail(code::rx_queue_full, "Receive buffer overflowed");
            case MessageBufferError::Corrupted: return ost::fail(code::rx_queue_corrupt, "Receive buffer corrupted");
            case MessageBufferError::OutputTooSmall:
                return ost::fail(code::message_too_large, "Buffer too small for the message");
            // Leaves the switch for the return below, which gives the function a result on every
            // path.
            case MessageBufferError::Disconnected: break;
        }
        return ost::fail(code::client_disconnected, "Client disconnected");
    }

private:
    std::shared_ptr<MessageBuffer> buffer_;
};

}  // namespace

std::shared_ptr<ReceiveQueue> make_receive_queue(std::shared_ptr<MessageBuffer> buffer) {
    return std::make_shared<BufferReceiveQueue>(std::move(buffer));
}

// The list stays locked until all due messages are pushed, so a broadcast command cannot alter it
// halfway through.
std::chrono::nanoseconds queue_due_broadcasts(std::mutex& lock, BroadcastList& list, MessageBuffer& tx_buffer,
                                              std::chrono::nanoseconds longest, std::string_view log_target) {
    std::lock_guard guard(lock);
    // Read after the lock is taken: time spent waiting for it would otherwise make `now` stale and
    // the answered wait too long.
    const auto now = platform::monotonic_now();
    const BroadcastList::Due due = list.take_due(now);
    for (const auto& message : due.messages) {
        // A repetition that does not fit is skipped; the next one takes its place.
        if (!tx_buffer.push(message)) logging::debug(log_target, "Tx buffer full, broadcast message skipped");
    }
    if (!due.next_due) return longest;
    // With `longest` at 100 ms, a broadcast due in 40 ms gives 40 ms, one due in 250 ms gives 100
    // ms, and one already overdue gives 0 instead of a negative wait.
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
    // Written as a negated comparison because every comparison with NaN is false; `rounded <= 0`
    // would let NaN through to the cast.
    if (!(rounded > 0)) return 0;  // also NaN
    // Converting a double beyond the integer's range is undefined behaviour, so large values and
    // infinity stop here.
    if (rounded >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rounded);
}

ost::Status request_exclusive_use(std::int32_t client_id, HwStatusTable& hw_status, std::uint32_t device_key,
                                  std::uint32_t protocol, const std::shared_ptr<ostbus::CanDevice>& device) {
    // A count of one is accepted as the caller's own. This test comes before the device test, so
    // shared use is reported even when there is no device.
    if (hw_status.client_counts(device_key, protocol).first >= 2)
        return ost::fail(code::multiple_clients, "Other clients use the device");
    if (!device) return ost::fail(code::hardware_not_responding, "No device");
    // Kept as a copy, since it is also what the device is put back to after a refusal.
    const ostbus::CanDeviceConfig before = device->config();
    // Granted once, it stays for the life of the device: asking again changes nothing.
    if (before.exclusive) return {};

    using Waiter = ostbus::CapturingEventWaiter<ostbus::CanDeviceEvent>;
    // Created before the configuration changes: an Up or Busy event sent in between would be
    // missed, and a granted request would then run into the time limit and count as refused.
    const auto waiter = Waiter::create("rp1210_excl_" + std::to_string(client_id), device->notifier(),
                                       {ostbus::EventKind::Up, ostbus::EventKind::Busy});
    ostbus::CanDeviceConfig wanted = before;
    wanted.exclusive = true;
    device->set_config(wanted);
    const auto event = waiter->wait_event(exclusive_limit);
    // Busy and an expired wait both fall through to the refusal.
    if (event && event->kind() == ostbus::EventKind::Up) return {};
    // Refused: the device goes back to shared use instead of waiting for the channel to
    // become free, so the client keeps its channel.
    device->set_config(before);
    return ost::fail(code::multiple_clients, "Exclusive use refused");
}

ost::Result<std::uint64_t> device_firmware_version(const std::shared_ptr<ostbus::CanDevice>& device) {
    // Stricter than device_bus_type: the device must also be open, and a closed one gets the same
    // code as a missing one.
    if (!device || !device->is_open()) return ost::fail(code::hardware_not_responding, "No open device");
    auto version = device->firmware_version();
    if (!version) return ost::fail(code::hardware_not_responding, "Firmware version unavailable");
    return *version;
}

ost::Result<std::uint32_t> device_bus_type(const std::shared_ptr<ostbus::CanDevice>& device) {
    if (!device) return ost::fail(code::hardware_not_responding, "No device");
    auto type = device->bus_type();
    if (!type) return ost::fail(code::hardware_not_responding, "Bus type unavailable");
    return *type;
}

void device_status_bytes(const std::shared_ptr<ostbus::CanDevice>& device, HwStatusTable& hw_status,
                         std::uint32_t device_key, std::span<std::uint8_t, 64> area) {
    // The area is not written in this case, so its zeros have to come from the caller.
    if (!device) return;
    DeviceBusState state;
    // The two queries stand alone: if one fails, its field keeps the default of DeviceBusState and
    // the other is still reported.
    if (auto type = device->bus_type()) state.bus_type = static_cast<std::int32_t>(*type);
    if (auto status = device->read_status()) state.bus_status = *status;
    hw_status.status_bytes(state, device_key, area.data());
}

ost::Result<ChannelProbe> device_reset_probe(const std::shared_ptr<ostbus::CanDevice>& device) {
    if (!device) return ost::fail(code::hardware_not_responding, "No device");
    // Captures a copy of the identity and not the device, so the probe can run after the client
    // and its device are gone.
    ChannelProbe probe = [identity = device->identity()]() -> ost::Status {
        ostbus::BusSettings settings;
        settings.config = ostbus::BusConfig::classic(ostbus::BusTiming{250000, 0.875, 0.001, 0.001});
        // Exclusive access is requested both here and in the open flags, so that a channel held
        // elsewhere shows up as a failed open.
        settings.exclusive = true;
        auto handle = ostbus::NetworkSystem::instance().open_channel(
            settings, identity, ostbus::CanOpenFlags(ostbus::CanOpenFlags::EXCLUSIVE));
        if (!handle) {
            const std::int32_t status = handle.error().value;
            if (status == driver_no_access || status == driver_no_channels)
                return ost::fail(code::multiple_clients, "Channel in use");
            return ost::fail(code::hardware_not_responding, "Channel cannot be opened");
        }
        // The successful open is already the answer; the channel is released at once so that the
        // probe does not occupy it.
        handle->close();
        return {};
    };
    return probe;
}

}  // namespace ostrel32
