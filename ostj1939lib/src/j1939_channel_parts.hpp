#pragma once
// The pieces of a J1939 channel that its operations, its frame handler and its transmit
// thread share, each behind its own lock.
//
// Lock order: the handler slot (held while the frame handler runs), then the pending
// transmit queue, then the device link. The address-claim and transport-protocol locks
// are taken alone, or inside the handler slot or the device link, never with another
// of the channel's locks taken inside them.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ostbus/can_message.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "ostj1939lib/address_claim.hpp"
#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/j1939_types.hpp"
#include "ostj1939lib/tp.hpp"

namespace ostj1939lib::channel_detail {

inline constexpr std::string_view log_target = "ostj1939lib::j1939_channel";
inline constexpr std::string_view send_failed = "Failed to send";

// Written frames whose driver acknowledgement has not come back, in write order, each
// with the number of driver-handle closes seen when it was written.
struct PendingTxQueue {
    struct Entry {
        PendingTx frame;
        std::uint64_t handle_closes = 0;
    };
    std::mutex mutex;
    std::deque<Entry> entries;
    // How often the device has closed its driver handle (it goes down, also to reopen).
    // Frames written before a close are never acknowledged. Counted without the lock:
    // the device reports a close while holding its own locks, which writers take inside
    // this queue's lock.
    std::atomic<std::uint64_t> handle_closes{0};
    // While the channel is open: how the device's report of a close reaches the transmit
    // thread, which gives up what was written before. Its mutex is taken for nothing else.
    std::mutex closes_mutex;
    std::optional<CommandSender> closes_sender;
};

// Takes the frames written before the last close of the driver handle out of the queue
// and reports the tagged ones among them as TransmitFailed.
void give_up_before_close(PendingTxQueue& pending, EventSender& events);

struct LockedClaimManager {
    template <typename... Args>
    explicit LockedClaimManager(Args&&... args) : manager(std::forward<Args>(args)...) {}
    std::mutex mutex;
    AddressClaimManager manager;
};

struct LockedTpManager {
    template <typename... Args>
    explicit LockedTpManager(Args&&... args) : manager(std::forward<Args>(args)...) {}
    std::mutex mutex;
    TpManager manager;
};

class FrameHandler;

// Where the device's frame batches go: the installed handler, or nowhere while the
// channel is closed.
struct HandlerSlot {
    std::mutex mutex;
    std::unique_ptr<FrameHandler> handler;
    bool claim_again_on_reopen = false;
};

// The channel's receive closure: the device, the handler slot and the subscription on
// the device's notifier. Its lock is held by open and close and around every write.
struct DeviceLink {
    std::mutex mutex;
    std::shared_ptr<ostbus::CanDevice> device;
    std::shared_ptr<HandlerSlot> slot = std::make_shared<HandlerSlot>();
    ostbus::Subscription subscription;
};

// The frame of a message of up to 8 bytes: built identifier, extended flag only.
ostbus::CanMessage frame_of(const J1939Message& message);

// Appends the message's PendingTx entry and writes its frame, holding the pending queue
// and then the device link, so that the queue's order is the order in which frames
// reach the driver. A failed write takes the entry out again.
ostbus::DriverOutcome write_tracked(PendingTxQueue& pending, DeviceLink& link, const J1939Message& message,
                                    std::optional<std::uint32_t> tx_tag);

// Turns the frames the device reads into J1939 events (runs on the device's read
// thread, with the handler slot locked).
class FrameHandler {
public:
    FrameHandler(EventSender events, CommandSender commands, std::shared_ptr<PendingTxQueue> pending,
                 std::shared_ptr<LockedClaimManager> claim, std::shared_ptr<LockedTpManager> tp,
                 std::shared_ptr<std::atomic<bool>> tx_echo, bool passthrough);

    void handle_frames(const std::vector<ostbus::CanMessage>& frames);

private:
    void handle_frame(const ostbus::CanMessage& frame);
    void handle_tx_ack(const ostbus::CanMessage& frame);
    void handle_tx_nack(const ostbus::CanMessage& frame);
    // Whether `message` is an RTS to an address that this channel answers for as the
    // protector in the shared table.
    bool answers_rts(const J1939Message& message);
    // Takes the entry of the acknowledged or refused `frame` out of the pending queue:
    // the oldest one with its identifier. Frames written before a close of the driver
    // handle, and with `skip_older` those written before the frame, will never be
    // acknowledged and go to `given_up`.
    std::optional<PendingTx> take_pending(const ostbus::CanMessage& frame, bool skip_older,
                                          std::vector<PendingTx>& given_up);
    // Reports a tagged frame among `frames` as TransmitFailed; the others end silently.
    void give_up(const std::vector<PendingTx>& frames);

    EventSender events_;
    CommandSender commands_;
    std::shared_ptr<PendingTxQueue> pending_;
    std::shared_ptr<LockedClaimManager> claim_;
    std::shared_ptr<LockedTpManager> tp_;
    std::shared_ptr<std::atomic<bool>> tx_echo_;
    bool passthrough_;
};

// What the transmit thread holds.
struct TxThreadParts {
    CommandReceiver commands;
    std::shared_ptr<DeviceLink> link;
    std::shared_ptr<LockedClaimManager> claim;
    std::shared_ptr<LockedTpManager> tp;
    std::shared_ptr<PendingTxQueue> pending;
    EventSender events;
};

// The transmit thread's body: runs until every command sender is gone.
void run_tx_thread(TxThreadParts parts);

}  // namespace ostj1939lib::channel_detail
