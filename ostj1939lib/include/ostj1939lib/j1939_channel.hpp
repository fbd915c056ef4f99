#pragma once
// J1939Channel: one J1939 endpoint on one CanDevice of the CAN network system.
//
// The channel owns its address-claim manager and transport-protocol manager, writes
// single frames to the device on the caller's thread, and runs one transmit thread per
// open period for everything that must leave at a given time (transport-protocol
// packets, address-claim answers) and for the claim and transport-protocol timers.
// Everything the application must see goes to one queue of ChannelEvents, whose
// receiver `open` hands out. The frame handler that `open` installs on the device turns
// received frames into those events (j1939_channel_rx.cpp).
//
// Callers serialise the operations on one channel themselves.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ostbus/network_system/can_device.hpp"
#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/j1939_types.hpp"
#include "ostj1939lib/shared_data_manager.hpp"
#include "platform/result.hpp"

namespace ostj1939lib {

// Channel options: the numbers of the C interface (J1939_OPTION_...).
using enum ::J1939ChannelOption;

namespace channel_detail {
struct DeviceLink;
struct PendingTxQueue;
struct LockedClaimManager;
struct LockedTpManager;
}  // namespace channel_detail

// A failed send. The stack's refusal of the message and the driver's refusal of its
// frame are told apart by `driver_refused`, not by the code: the driver's status may
// equal one of the stack's own codes.
struct SendError : J1939Error {
    bool driver_refused = false;

    SendError() = default;
    SendError(J1939Error error, bool by_driver = false)
        : J1939Error(std::move(error)), driver_refused(by_driver) {}
};
using SendStatus = ost::Result<void, SendError>;

class J1939Channel {
    struct PrivateTag {};

public:
    // A closed channel on `device`. Its claims go to the shared address table when the
    // process has configured one (shared_data_manager()), else to its own list.
    static J1939Result<std::unique_ptr<J1939Channel>> create(std::shared_ptr<ostbus::CanDevice> device);
    // The two forms explicitly: own claim list and transport protocol without owner
    // slots, or the given shared table, tagged with this CAN channel's bus key.
    static J1939Result<std::unique_ptr<J1939Channel>> create_local(std::shared_ptr<ostbus::CanDevice> device);
    static J1939Result<std::unique_ptr<J1939Channel>> create_shared(std::shared_ptr<ostbus::CanDevice> device,
                                                                    std::shared_ptr<SharedDataManager> shared);

    J1939Channel(PrivateTag, std::shared_ptr<ostbus::CanDevice> device, std::int32_t handle,
                 std::shared_ptr<SharedDataManager> shared);
    J1939Channel(const J1939Channel&) = delete;
    J1939Channel& operator=(const J1939Channel&) = delete;
    // Closes the channel when it is open and leaves the device's notifier.
    ~J1939Channel();

    // Brings the device onto the bus, installs the frame handler and starts the
    // transmit thread; returns the receiver of this open period's events. With
    // `event_bound` above 0 the event queue holds that many events at most; what it
    // drops is reported in its place as a ReceiveError with the number lost.
    // -10 "Channel already open"; -7 when the device does not come up within 1 s;
    // -1 when the transmit thread cannot be started. A failed open leaves the channel
    // closed and takes back the bus-on request it made.
    J1939Result<EventReceiver> open(std::size_t event_bound = 0);
    // Releases the claims (writing what the releases ask to send), flushes, removes the
    // frame handler, takes the device off the bus, ends the transport protocol's
    // sessions and the transmit thread. -7 when the device does not go off the bus
    // within 1 s (the channel then stays open without a frame handler; closing again
    // repeats every step). Also on a closed channel.
    J1939Status close();
    // Up to 8 data bytes: one frame, written on this thread. More: the transport
    // protocol (refused in passthrough mode). A frame the driver refuses fails with the
    // driver's status and `driver_refused` set.
    SendStatus send(J1939Message message, std::optional<std::uint32_t> tx_tag);
    J1939Status claim_address(std::uint8_t address, std::uint64_t name);
    // Called once the channel's device is back on the bus after it left it (a new bit
    // rate, a reopened channel): every address the open channel holds or claims is
    // claimed there again, announced before anything the caller sends afterwards.
    void claim_again();
    // Whether the channel claims again by itself (as claim_again) each time its device
    // comes back on the bus while the channel is open: after a new bit rate, an unplugged
    // interface plugged in again, a reopened driver channel. Off by default, for owners
    // that call claim_again themselves.
    void set_claim_again_on_reopen(bool on);
    // -1 "Address not claimed" for every failure. Allowed on a closed channel. The
    // transport protocol stops answering for the address at once.
    J1939Status remove_address_claim(std::uint8_t address);
    J1939Status set_option(std::uint32_t option, std::uint32_t value);
    J1939Result<std::uint32_t> get_option(std::uint32_t option) const;

    bool is_open() const { return event_sender_.has_value(); }
    // The frames still to be written for messages of more than 8 bytes, waiting for their
    // transfer or in one (as TpManager::frames_to_send counts them): a close would end
    // those transfers unsent.
    std::size_t transfer_frames_pending() const;
    std::int32_t handle() const { return handle_; }
    const std::shared_ptr<ostbus::CanDevice>& device() const;
    // The transmit thread's queue, as the managers hold it, while the channel is open.
    std::optional<CommandSender> command_sender() const { return command_sender_; }

    // How the transmit thread is started; replaceable so that tests can refuse it
    // (nullptr restores the platform's start_thread).
    using ThreadStarter = ost::Result<std::thread> (*)(std::string name, std::function<void()> body);
    static void set_thread_starter_for_testing(ThreadStarter starter);
    // Where the handle counter of channels without the shared table goes on.
    static void set_next_handle_for_testing(std::uint32_t count);

private:
    static J1939Result<std::unique_ptr<J1939Channel>> make(std::shared_ptr<ostbus::CanDevice> device,
                                                           std::shared_ptr<SharedDataManager> shared);
    void remove_frame_handler();
    void drop_senders();
    void join_tx_thread();

    std::optional<EventSender> event_sender_;
    std::optional<CommandSender> command_sender_;
    std::shared_ptr<channel_detail::DeviceLink> device_link_;
    std::shared_ptr<channel_detail::LockedClaimManager> claim_manager_;
    std::shared_ptr<channel_detail::LockedTpManager> tp_manager_;
    std::shared_ptr<std::atomic<bool>> tx_echo_;
    std::shared_ptr<channel_detail::PendingTxQueue> pending_tx_;
    std::int32_t handle_;
    std::optional<std::thread> tx_thread_;
    bool tp_passthrough_ = false;
};

}  // namespace ostj1939lib
