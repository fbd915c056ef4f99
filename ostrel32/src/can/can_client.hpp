#pragma once
// The client kind of the protocol "CAN": one CAN device of the network system (its own,
// or the one inside an automatic bit-rate detection), a receive and a transmit buffer,
// the receive callback on the device's read thread, the transmit thread "rp1210-tx-<id>"
// that writes queued records and due broadcasts to the device, and, for a bit-rate change
// after the next message, the thread "rp1210-baud-<id>".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "buffers/broadcast_list.hpp"
#include "buffers/message_buffer.hpp"
#include "can/can_records.hpp"
#include "connect/autobaud_link.hpp"
#include "connect/client.hpp"
#include "connect/client_support.hpp"
#include "connect/protocol_string.hpp"
#include "connect/transmit_drain.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "process/hw_status.hpp"

namespace ostrel32 {

// How one attempt to write a frame to the driver fared.
enum class CanWriteOutcome {
    Written,
    Retry,  // not written: the driver's buffer is full or the device is down (or not tried)
    Lost,   // refused for any other reason: the frame is lost, and with it the device
};

struct CanConnectRequest : ClientConnectRequest {
    std::optional<std::uint8_t> id_size;
};

// The records of one batch, laid end to end, kept between batches so that receiving
// does not allocate.
struct ReceiveScratch {
    std::vector<std::uint8_t> records;
    std::vector<std::uint16_t> lengths;

    // The driver dropped frames here, between the records gathered before and after.
    void note_loss() { lengths.push_back(MessageBuffer::loss_entry); }

    // Hands the records gathered so far, with the losses among them, to the receive
    // buffer under one lock and with one wake-up of the reader. A refused record is the
    // buffer's to remember and report.
    void flush(MessageBuffer& rx_buffer) {
        if (!lengths.empty()) (void)rx_buffer.push_batch(records, lengths);
        records.clear();
        lengths.clear();
    }
};

// What the client shares with its receive callback, its transmit thread and the
// detection callback. Every flag is a single atomic value.
struct CanClientShared {
    std::shared_ptr<MessageBuffer> rx_buffer;
    std::shared_ptr<MessageBuffer> tx_buffer;
    std::atomic<bool> device_lost{false};
    std::atomic<bool> tx_stop{false};
    // Set by the disconnect: the transmit thread sends what its buffer holds, then ends.
    TransmitDrain drain;
    std::atomic<bool> receive_enabled{true};
    std::atomic<bool> autobaud_running{false};
    std::atomic<bool> baud_change_running{false};
    std::atomic<std::uint32_t> drop_mask{0};
    // Held by the transmit thread from taking a record out to writing it, and by a send
    // that writes on the caller's thread, so that records leave in the order they came.
    std::mutex tx_order_lock;
    std::mutex filters_lock;
    FilterState<CanFilter> filters;  // guarded by filters_lock
    ReceiveScratch rx_scratch;        // guarded by filters_lock
    std::mutex broadcasts_lock;
    BroadcastList broadcasts;  // guarded by broadcasts_lock
    // The client's device; emptied by the disconnect.
    std::mutex device_lock;
    std::shared_ptr<ostbus::CanDevice> device;  // guarded by device_lock
    // A bit-rate change after the next message holds the transmit thread between two
    // records, so that nothing is written while the channel reopens at the new rate.
    std::mutex tx_pause_lock;
    std::condition_variable tx_pause_changed;
    bool tx_pause_requested = false;  // guarded by tx_pause_lock
    bool tx_paused = false;           // guarded by tx_pause_lock
    // The detection while it runs, and a finished one waiting to be released off the
    // detection's own threads (by the transmit thread or the disconnect).
    std::mutex autobaud_lock;
    std::optional<AutoBaudLink> autobaud;      // guarded by autobaud_lock
    std::shared_ptr<void> finished_detection;  // guarded by autobaud_lock
    std::shared_ptr<HwStatusTable> hw_status;
    std::uint32_t device_key = 0;
    std::int32_t client_id = 0;
};

class CanClient final : public DeviceClient<CanClientShared> {
public:
    // Connects a client; the failure carries the RP1210 code and the message to log.
    static ost::Result<std::unique_ptr<CanClient>> connect(CanConnectRequest request);

    CanClient(const CanClient&) = delete;
    CanClient& operator=(const CanClient&) = delete;
    ~CanClient() override;

    ClientKind kind() const override { return ClientKind::Can; }
    ost::Status send_message(std::span<const std::uint8_t> record) override;
    ost::Result<std::shared_ptr<ReceiveQueue>> check_read() override;
    ost::Result<std::uint16_t> send_command(std::int32_t number, std::span<std::uint8_t> data) override;
    void pass_all() override;
    void discard_all() override;
    void set_receive_enabled(bool enabled) override;
    void disconnect() override;

    std::uint32_t device_key() const { return shared_->device_key; }

    // The immediate bit-rate change (command 47 with form 0): success, 454 when the old
    // rate was restored after a failure, 142 when the device is in an unknown state.
    ost::Status change_baud(std::uint32_t bit_rate);

private:
    explicit CanClient(std::shared_ptr<CanClientShared> shared);

    // The commands with more than a few lines.
    ost::Result<std::uint16_t> broadcast_command(std::span<std::uint8_t> data);
    ost::Result<std::uint16_t> exclusive_use();
    ost::Result<std::uint16_t> connection_speed(std::span<std::uint8_t> data);
    ost::Result<std::uint16_t> set_baud(std::span<const std::uint8_t> data);
    // Writes a send record on the caller's thread when nothing is queued before it;
    // `Retry` when it is to be queued instead.
    CanWriteOutcome write_now(std::span<const std::uint8_t> record);
    // Starts "rp1210-baud-<id>" for the pending rate, if any, once a message is queued.
    void start_pending_baud_change();

    std::shared_ptr<ReceiveQueue> rx_queue_;
    std::vector<ostbus::Subscription> rx_subscriptions_;
    std::optional<std::thread> tx_thread_;
    // The rest is used with the client's lock held, or by the disconnect once nobody
    // else can reach the client.
    std::optional<std::uint32_t> pending_baud_;  // bit rate of a change after the next message
    std::optional<std::thread> baud_thread_;     // "rp1210-baud-<id>"
    bool connected_ = false;
    bool registered_ = false;  // counted in the hardware-status table
};

}  // namespace ostrel32
