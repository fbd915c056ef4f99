#pragma once
// What the CAN and the J1939 client kinds do alike: the receive buffer as the read export
// pops it, queuing due broadcasts for the transmit thread, the checks of the bit-rate
// command and the connection speed, exclusive use of a device, the filter setters, and
// the device each client holds with the questions the exports ask about it (firmware,
// bus type, status bytes, the reset probe).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "buffers/broadcast_list.hpp"
#include "buffers/message_buffer.hpp"
#include "can/can_records.hpp"
#include "connect/autobaud_link.hpp"
#include "connect/client.hpp"
#include "connect/protocol_string.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "platform/result.hpp"
#include "process/hw_status.hpp"

namespace ostrel32 {

// What a connect request of either client kind carries.
struct ClientConnectRequest {
    std::int32_t client_id = 0;
    ostbus::ChannelFilter filter;
    TimingRequest timing;
    std::uint32_t tx_size = 0;  // bytes, at least 1
    std::uint32_t rx_size = 0;  // bytes, at least 1
    std::shared_ptr<HwStatusTable> hw_status;
};

// The channel `filter` picks: the first one listed. 134 when the list fails or is empty.
ost::Result<ostbus::ChannelIdentity> find_channel(const ostbus::ChannelFilter& filter);

// A corrupted transmit buffer is emptied and reported (138).
ost::Status check_tx_buffer(MessageBuffer& tx_buffer);
// A record that the transmit buffer could never hold is too long (141): reported as a full
// buffer (137), it would be sent again and again for ever.
ost::Status check_fits_tx_buffer(const MessageBuffer& tx_buffer, std::span<const std::uint8_t> record);
// The broadcast list of a client whose transmit buffer is `tx_buffer`: an entry that
// buffer could never hold is refused as RP1210_SendMessage refuses such a message (141),
// since each repetition would be skipped; any other entry that `sendable` says could never
// be sent as asked is refused with 144.
BroadcastList make_broadcast_list(
    std::shared_ptr<const MessageBuffer> tx_buffer,
    std::function<bool(std::span<const std::uint8_t> message, std::chrono::milliseconds interval)> sendable);
// A corrupted or overflowed receive buffer is emptied and reported (140 or 139).
ost::Status check_rx_buffer(MessageBuffer& rx_buffer);

// Stops a running detection (guarded by `lock`) from calling back and releases it, with
// a finished one still waiting for release.
void end_detection(std::mutex& lock, std::optional<AutoBaudLink>& running, std::shared_ptr<void>& finished);

// The receive buffer as RP1210_ReadMessage pops it, with the buffer's failures turned
// into RP1210 codes. A reader that comes away empty once `device_lost` is set answers 142,
// so a reader waiting when the device was lost learns it.
std::shared_ptr<ReceiveQueue> make_receive_queue(std::shared_ptr<MessageBuffer> buffer,
                                                 std::shared_ptr<const std::atomic<bool>> device_lost);

// The flags of a received frame that say the driver dropped frames before it.
inline constexpr std::uint32_t driver_overrun_flags =
    ostbus::CanMsgFlags::HW_OVERRUN | ostbus::CanMsgFlags::SW_OVERRUN;

// The client's device lost its channel, and with it whatever the driver still held for
// it: the client is lost (its sends and reads answer 142 until the application connects
// again) and a reader waiting for a record wakes to learn it.
void mark_device_lost(std::atomic<bool>& device_lost, MessageBuffer& rx_buffer);

// Waits for one of the client's threads (`which`: "Rx", "Tx", "baud change") to end, at its
// disconnect or on another `occasion`, and lets go of it. A join that fails (the thread is
// the caller's own, or no thread at all) is logged, and the thread is left to end by
// itself: the process goes on.
void join_client_thread(std::optional<std::thread>& thread, std::string_view which, std::int32_t client_id,
                        std::string_view log_target, std::string_view occasion = "disconnect");

// The driver dropped frames before one that reached a client: unless the client discards
// every message (`filters`, guarded by `lock`), its reader is told once (139).
template <typename Entry>
void note_driver_loss(std::mutex& lock, const FilterState<Entry>& filters, MessageBuffer& rx_buffer) {
    {
        std::lock_guard guard(lock);
        if (filters.mode == FilterMode::DiscardAll) return;
    }
    rx_buffer.note_loss();
}

// Queues the broadcasts of `list` (guarded by `lock`) that are due now into `tx_buffer`
// and answers how long the transmit thread may wait for a record: until the next
// broadcast is due, at most `longest`. A repetition that does not fit is skipped.
std::chrono::nanoseconds queue_due_broadcasts(std::mutex& lock, BroadcastList& list, MessageBuffer& tx_buffer,
                                              std::chrono::nanoseconds longest, std::string_view log_target);

// The transmit thread's next send record, taken into `area`: waits for one until the
// next broadcast is due (queued first), at most `longest`. None when nothing came, or
// when the buffer failed (logged under `log_target`, then a pause of `failure_pause`, so
// that a lasting failure does not spin).
std::optional<std::span<const std::uint8_t>> next_send_record(std::mutex& lock, BroadcastList& list,
                                                              MessageBuffer& tx_buffer, std::span<std::uint8_t> area,
                                                              std::chrono::nanoseconds longest,
                                                              std::chrono::nanoseconds failure_pause,
                                                              std::string_view log_target);
// The same without the broadcasts: the next record there is within `wait`.
std::optional<std::span<const std::uint8_t>> take_send_record(MessageBuffer& tx_buffer, std::span<std::uint8_t> area,
                                                              std::chrono::nanoseconds wait,
                                                              std::chrono::nanoseconds failure_pause,
                                                              std::string_view log_target);

// The bit rate of a rate byte of the bit-rate commands: 4 to 7 give 125000, 250000,
// 500000 and 1000000 bit/s; none for any other byte.
std::optional<std::uint32_t> command_bit_rate(std::uint8_t rate_byte);

// A bit rate as the connection-speed command writes it: rounded, limited to 0 .. 2^32-1.
std::uint32_t whole_bit_rate(double bit_rate);

// The connection speed of an available device: its whole nominal bit rate, or 0 with a
// debug record under `log_target` when it is not open, its timing cannot be read or the
// timing is not classic CAN.
std::uint32_t device_connection_speed(ostbus::CanDevice& device, std::string_view log_target);

// Writes `speed` as decimal text with its terminating zero (at most 11 bytes) to the
// start of `data`, which the caller has checked holds at least 17 bytes.
void write_connection_speed(std::span<std::uint8_t> data, std::uint32_t speed);

// A bit-rate command that asks for a change: to `bit_rate`, now or after the next message.
struct BaudRequest {
    bool after_next_message = false;
    std::uint32_t bit_rate = 0;
};

// The checks of a bit-rate command (byte 0 form, byte 1 rate) before anything changes:
// 144 for short or invalid data, 151 when the client is not `ready`, 156 when other
// clients use the device (counted under `protocol`), 142 without a device or its timing,
// 144 for a timing that is not classic CAN. None when the device already runs at the
// rate: the command succeeds without a change (noted by a debug record when
// `note_same_rate`). Debug records go under `log_target`.
ost::Result<std::optional<BaudRequest>> check_baud_command(std::span<const std::uint8_t> data, bool ready,
                                                           HwStatusTable& hw_status, std::uint32_t device_key,
                                                           std::uint32_t protocol,
                                                           const std::shared_ptr<ostbus::CanDevice>& device,
                                                           std::string_view log_target, bool note_same_rate);

// Empties the filter list (guarded by `lock`) and lets everything pass or nothing.
template <typename Entry>
void reset_filters(std::mutex& lock, FilterState<Entry>& filters, FilterMode mode) {
    std::lock_guard guard(lock);
    filters.entries.clear();
    filters.mode = mode;
}

// Exclusive use of `device` for the client `client_id`: refused (156) when the device has
// two or more clients over all processes (counted under `protocol`), 142 without a
// device; otherwise the device reopens its channel exclusively, waited for up to 3 s on
// "rp1210_excl_<id>". A refusal puts the device back on its shared channel.
ost::Status request_exclusive_use(std::int32_t client_id, HwStatusTable& hw_status, std::uint32_t device_key,
                                  std::uint32_t protocol, const std::shared_ptr<ostbus::CanDevice>& device);

// The questions about a client's device; each fails with 142 without a device.
ost::Result<std::uint64_t> device_firmware_version(const std::shared_ptr<ostbus::CanDevice>& device);
ost::Result<std::uint32_t> device_bus_type(const std::shared_ptr<ostbus::CanDevice>& device);
// Fills the hardware-status bytes of the device's slot (left zero without a device).
void device_status_bytes(const std::shared_ptr<ostbus::CanDevice>& device, HwStatusTable& hw_status,
                         std::uint32_t device_key, std::span<std::uint8_t, 64> area);
ost::Result<ChannelProbe> device_reset_probe(const std::shared_ptr<ostbus::CanDevice>& device);

// A client kind that holds one CAN device in its shared state (`device_lock` guarding
// `device`, with `hw_status` and `device_key`) and answers the device questions from it.
template <typename Shared>
class DeviceClient : public ProtocolClient {
public:
    // The client's CAN device, or null after disconnect.
    std::shared_ptr<ostbus::CanDevice> device() const {
        std::lock_guard guard(shared_->device_lock);
        return shared_->device;
    }

    ost::Result<std::uint64_t> firmware_version() override { return device_firmware_version(device()); }
    ost::Result<std::uint32_t> bus_type() override { return device_bus_type(device()); }
    void status_bytes(std::span<std::uint8_t, 64> area) override {
        device_status_bytes(device(), *shared_->hw_status, shared_->device_key, area);
    }
    ost::Result<ChannelProbe> reset_probe() override { return device_reset_probe(device()); }

protected:
    explicit DeviceClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Lets go of the device, outside the lock: the last holder closes it.
    void release_device() {
        std::shared_ptr<ostbus::CanDevice> released;
        {
            std::lock_guard guard(shared_->device_lock);
            released = std::exchange(shared_->device, nullptr);
        }
        released.reset();
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel32
