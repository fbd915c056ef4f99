#pragma once
// The client kind of the protocol "J1939": one CAN device of the network system (its own,
// or the one inside an automatic bit-rate detection) with one J1939 channel of the stack
// on it, a receive thread "RP1210 Rx thread for client <id>" that turns the channel's
// events into receive records, a transmit thread "RP1210 Tx thread for client <id>" that
// turns queued send records into messages, and, for a bit-rate change after the next
// message, the thread "rp1210-j1939-baud-<id>".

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
#include "connect/autobaud_link.hpp"
#include "connect/client.hpp"
#include "connect/client_support.hpp"
#include "connect/protocol_string.hpp"
#include "connect/transmit_drain.hpp"
#include "j1939/j1939_records.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/j1939_channel.hpp"
#include "process/hw_status.hpp"

namespace ostrel32 {

inline constexpr std::uint32_t protocol_j1939 = 1;

struct J1939ConnectRequest : ClientConnectRequest {
    bool app_packetizing = false;
};

// The outcome of an address claim of the client's channel, as the receive thread saw it.
struct ClientClaim {
    std::uint8_t address = 0;
    bool claimed = false;      // the last report for the address was Claimed
    std::uint32_t reports = 0;  // how many reports the address has had
};

// Where the message that starts a bit-rate change after the next message is.
enum class TriggerState : std::uint8_t {
    None,        // no change waits for a message
    Queued,      // the message is in the transmit buffer
    Sent,        // written as a single frame with tag 2; its confirmation is awaited
    InTransfer,  // handed to the transport protocol with tag 2; the transfer's end is awaited
    Confirmed,   // the channel confirmed it
    Failed,      // the stack refused it, the driver failed it, or its transfer failed
    Cancelled,   // the client disconnects
};

// What the receive thread shares with the client and the other threads.
struct J1939RxContext {
    std::shared_ptr<MessageBuffer> rx_buffer;
    std::shared_ptr<HwStatusTable> hw_status;
    std::uint32_t device_key = 0;
    std::atomic<bool> echo{false};
    std::atomic<bool> receive_enabled{true};
    std::mutex claims_lock;
    std::condition_variable claims_changed;
    std::vector<ClientClaim> claims;  // guarded by claims_lock; one entry per address
    std::mutex filters_lock;
    FilterState<J1939Filter> filters;  // guarded by filters_lock
    // A bit-rate change after the next message: the transmit thread tags the message that
    // empties the transmit buffer with 2, the receive thread notes the channel's
    // confirmation of it (or the failure of its transfer). The lock also orders a send's
    // queuing against the transmit thread's look at the buffer, so the tag goes to the
    // message that started the change.
    std::mutex trigger_lock;
    std::condition_variable trigger_changed;
    TriggerState trigger = TriggerState::None;  // guarded by trigger_lock
};

// The stop of the receive thread, which waits without a time limit on one queue after
// another (the detection's outcome, then the channel's events): before each wait the
// thread hands in that queue's stopper, and `stop` ends the wait under way and refuses
// every later one. The thread needs no time limit to look for the stop.
class ReceiveStop {
public:
    // Lets `stop` end the waits on the queue of `stopper`; false once stopped, and the
    // thread then ends without waiting.
    bool watch(ostj1939lib::QueueStopper stopper);
    void stop();

private:
    std::mutex lock_;
    bool stopped_ = false;                              // guarded by lock_
    std::optional<ostj1939lib::QueueStopper> current_;  // guarded by lock_
};

struct J1939ClientShared {
    std::int32_t client_id = 0;
    std::uint32_t device_key = 0;
    bool app_packetizing = false;
    std::shared_ptr<HwStatusTable> hw_status;
    std::shared_ptr<J1939RxContext> rx;
    std::shared_ptr<MessageBuffer> tx_buffer;
    std::atomic<bool> device_lost{false};
    // The transmit thread ends; it waits on `tx_buffer`, whose readers the stop wakes.
    std::atomic<bool> tx_stop{false};
    // Set by the disconnect: the transmit thread sends what its buffer holds, then ends.
    TransmitDrain drain;
    ReceiveStop rx_stop;
    // Automatic detection, or a bit-rate change after the next message, is running.
    std::atomic<bool> timing_change_running{false};
    // The channel; empty until it is opened and while a bit-rate change holds it. Held
    // only for a check, a send, a close or one command on the channel.
    std::mutex channel_lock;
    std::unique_ptr<ostj1939lib::J1939Channel> channel;  // guarded by channel_lock
    std::mutex device_lock;
    std::shared_ptr<ostbus::CanDevice> device;  // guarded by device_lock
    std::mutex broadcasts_lock;
    BroadcastList broadcasts;  // guarded by broadcasts_lock
    // The detection while it runs, and a finished one waiting to be released off the
    // detection's own threads (by the receive thread or the disconnect).
    std::mutex autobaud_lock;
    std::optional<AutoBaudLink> autobaud;      // guarded by autobaud_lock
    std::shared_ptr<void> finished_detection;  // guarded by autobaud_lock
    bool autobaud_ended = false;               // guarded by autobaud_lock
};

class J1939Client final : public DeviceClient<J1939ClientShared> {
public:
    // Connects a client; the failure carries the RP1210 code and the message to log.
    static ost::Result<std::unique_ptr<J1939Client>> connect(J1939ConnectRequest request);

    J1939Client(const J1939Client&) = delete;
    J1939Client& operator=(const J1939Client&) = delete;
    ~J1939Client() override;

    ClientKind kind() const override { return ClientKind::J1939; }
    ost::Status send_message(std::span<const std::uint8_t> record) override;
    ost::Result<std::shared_ptr<ReceiveQueue>> check_read() override;
    ost::Result<std::uint16_t> send_command(std::int32_t number, std::span<std::uint8_t> data) override;
    void pass_all() override;
    void discard_all() override;
    void set_receive_enabled(bool enabled) override;
    void disconnect() override;

    // The immediate bit-rate change (command 37 with form 0): success, 457 when the old
    // rate was restored after a failure, 142 when the device is in an unknown state.
    ost::Status change_baud(std::uint32_t bit_rate);

private:
    explicit J1939Client(std::shared_ptr<J1939ClientShared> shared);

    // The commands with more than a few lines.
    ost::Result<std::uint16_t> echo_command(std::span<const std::uint8_t> data);
    ost::Result<std::uint16_t> broadcast_command(std::span<std::uint8_t> data);
    ost::Result<std::uint16_t> protect_address(std::span<const std::uint8_t> data);
    ost::Result<std::uint16_t> release_address(std::span<const std::uint8_t> data);
    ost::Result<std::uint16_t> interpacket_time(std::span<const std::uint8_t> data);
    ost::Result<std::uint16_t> connection_speed(std::span<std::uint8_t> data);
    ost::Result<std::uint16_t> set_baud(std::span<const std::uint8_t> data);
    // Starts "rp1210-j1939-baud-<id>" for `bit_rate`; false when it cannot be started.
    bool start_baud_thread(std::uint32_t bit_rate);
    // Stops and joins the threads and closes the channel; what a failed connect and the
    // disconnect both need.
    void stop();
    // Part of the disconnect: what the client accepted leaves, transfers included, and the
    // transmit thread ends; then the driver sends what it holds of the client's frames.
    void drain_transmit();
    // Subscribes the client to what its device reports beside the channel's messages.
    void watch_device(const std::shared_ptr<ostbus::CanDevice>& device);

    std::shared_ptr<ReceiveQueue> rx_queue_;
    ostbus::Subscription device_watch_;  // on the device, until the disconnect lets it go
    std::optional<std::thread> rx_thread_;
    std::optional<std::thread> tx_thread_;
    // The rest is used with the client's lock held, or by the disconnect once nobody
    // else can reach the client.
    std::optional<std::uint32_t> pending_baud_;  // bit rate of a change after the next message
    std::optional<std::thread> baud_thread_;     // "rp1210-j1939-baud-<id>"
    bool connected_ = false;
    bool registered_ = false;
};

// Creates the J1939 channel on `device` (in passthrough mode when the application
// packetizes), opens it and puts it into the client's channel holder; answers the
// receiver of its events. Failure: 142 with the step's text.
ost::Result<ostj1939lib::EventReceiver> open_j1939_channel(J1939ClientShared& shared,
                                                           const std::shared_ptr<ostbus::CanDevice>& device);

}  // namespace ostrel32
