// J1939Channel: creation, open and close, sending, address claims and options.

#include "ostj1939lib/j1939_channel.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <variant>

#include "j1939_channel_parts.hpp"
#include "ostbus32/ostbus32.h"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace ostj1939lib {

using namespace channel_detail;
using ostbus::CanDeviceEvent;
using ostbus::EventKind;

namespace {

constexpr auto state_wait = std::chrono::seconds(1);
// How long a close lets the driver send what it holds, and how long each look at its queue
// waits: a bus that goes off meanwhile is noticed within that.
constexpr auto flush_limit = std::chrono::milliseconds(1000);
constexpr auto flush_poll = std::chrono::milliseconds(50);

// Channel handles of a process without the shared table.
std::atomic<std::uint32_t> g_next_local_handle{1};

// Handles are positive: the counter's low 31 bits, the counts that would give 0 passed
// over, so that after the largest handle the next is 1 again.
template <typename Draw>
std::int32_t next_handle(Draw&& draw) {
    for (;;) {
        const std::uint32_t low = static_cast<std::uint32_t>(draw()) & 0x7FFFFFFFu;
        if (low != 0) return static_cast<std::int32_t>(low);
    }
}

ost::Result<std::thread> start_platform_thread(std::string name, std::function<void()> body) {
    return platform::start_thread(std::move(name), std::move(body));
}

std::atomic<J1939Channel::ThreadStarter> g_thread_starter{&start_platform_thread};

// Puts the device on the bus and waits until it is up, unless it is already. Answers
// whether bus-on was requested here, so that a failed open can take its request back.
// A device that does not come up in time has the request taken back at once: it must
// not go on the bus later by itself for a channel that stayed closed.
J1939Result<bool> bring_on_bus(ostbus::CanDevice& device) {
    ostbus::CanDeviceConfig config = device.config();
    if (config.bus_on && device.is_open()) return false;
    const bool requested = !config.bus_on;
    // Made before the change it waits for, so the notification cannot be missed.
    auto waiter = ostbus::EventWaiter<CanDeviceEvent>::create("bus_on_up", device.notifier(),
                                                               CanDeviceEvent(EventKind::Up));
    config.bus_on = true;
    device.set_config(config);
    if (!waiter->wait(state_wait)) {
        const std::string state = device.state_name();
        if (requested) {
            config.bus_on = false;
            device.set_config(config);
        }
        return ost::fail(error_code::device_timeout,
                         fmt::format("CAN device did not come up within timeout: {}", state));
    }
    return requested;
}

// Lets the driver send what it holds, within the flush limit, while frames can leave.
void let_driver_send(ostbus::CanDevice& device) {
    const auto until = std::chrono::steady_clock::now() + flush_limit;
    while (ostbus::frames_can_leave(device)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const auto look = std::min(left, flush_poll);
        if (device.write_sync(static_cast<std::uint32_t>(look.count())).value != obERR_TIMEOUT) return;
    }
}

// Takes the device off the bus and waits until it reports configured, when bus-on is
// requested. A device without an open channel is on no bus: it is only told to stay off,
// and opens configured if its channel comes back.
J1939Status take_off_bus(ostbus::CanDevice& device) {
    ostbus::CanDeviceConfig config = device.config();
    if (!config.bus_on) return {};
    if (!device.is_open()) {
        config.bus_on = false;
        device.set_config(config);
        return {};
    }
    auto waiter = ostbus::EventWaiter<CanDeviceEvent>::create("bus_off_configured", device.notifier(),
                                                               CanDeviceEvent(EventKind::Configured));
    config.bus_on = false;
    device.set_config(config);
    if (!waiter->wait(state_wait)) {
        return ost::fail(error_code::device_timeout,
                         fmt::format("CAN device did not reach 'configured' state within timeout: {}",
                                     device.state_name()));
    }
    return {};
}

}  // namespace

J1939Result<std::unique_ptr<J1939Channel>> J1939Channel::create(std::shared_ptr<ostbus::CanDevice> device) {
    return make(std::move(device), shared_data_manager());
}

J1939Result<std::unique_ptr<J1939Channel>> J1939Channel::create_local(std::shared_ptr<ostbus::CanDevice> device) {
    return make(std::move(device), nullptr);
}

J1939Result<std::unique_ptr<J1939Channel>> J1939Channel::create_shared(std::shared_ptr<ostbus::CanDevice> device,
                                                                       std::shared_ptr<SharedDataManager> shared) {
    if (!shared) return ost::fail(error_code::invalid_argument, "No shared address table");
    return make(std::move(device), std::move(shared));
}

J1939Result<std::unique_ptr<J1939Channel>> J1939Channel::make(std::shared_ptr<ostbus::CanDevice> device,
                                                              std::shared_ptr<SharedDataManager> shared) {
    if (!device) return ost::fail(error_code::invalid_argument, "No CAN device");
    try {
        // Handles are never reused: within the process, or, with the shared table,
        // across every process that uses it.
        const std::int32_t handle = next_handle(
            [&] { return shared ? shared->next_channel_handle() : g_next_local_handle.fetch_add(1); });
        return std::make_unique<J1939Channel>(PrivateTag{}, std::move(device), handle, std::move(shared));
    } catch (const std::bad_alloc&) {
        return ost::fail(error_code::invalid_argument, "Out of memory");
    }
}

J1939Channel::J1939Channel(PrivateTag, std::shared_ptr<ostbus::CanDevice> device, std::int32_t handle,
                           std::shared_ptr<SharedDataManager> shared)
    : device_link_(std::make_shared<DeviceLink>()),
      tx_echo_(std::make_shared<std::atomic<bool>>(true)),
      pending_tx_(std::make_shared<PendingTxQueue>()),
      handle_(handle) {
    device_link_->device = std::move(device);
    if (shared) {
        // One key for every channel and process on this CAN channel: the text of the
        // channel's identity, which differs between CAN channels.
        const std::uint32_t key = bus_key(ostbus::to_string(device_link_->device->config().identity));
        claim_manager_ = std::make_shared<LockedClaimManager>(shared, key, handle_);
        tp_manager_ = std::make_shared<LockedTpManager>(std::move(shared), key, handle_);
    } else {
        claim_manager_ = std::make_shared<LockedClaimManager>(handle_);
        tp_manager_ = std::make_shared<LockedTpManager>();
    }
    // The subscriber owns only what it uses: the channel may go while a delivery runs.
    device_link_->subscription = ostbus::subscribe_fn(
        device_link_->device->notifier(), [slot = device_link_->slot, pending = pending_tx_,
                                           claims = claim_manager_](const CanDeviceEvent& event, std::uint32_t) {
            if (event.kind() == EventKind::Down) {
                // Down follows every close of the driver handle, also when it reopens.
                // The frames written before it are given up on the transmit thread: this
                // runs inside the device's dispatch, where the channel's own locks are not
                // to be taken.
                ++pending->handle_closes;
                std::lock_guard lock(pending->closes_mutex);
                if (pending->closes_sender) (void)pending->closes_sender->send(TxHandleClosed{});
                return;
            }
            if (event.kind() == EventKind::Up) {
                // The handler is in place only once the open's own Up has come.
                std::lock_guard lock(slot->mutex);
                if (!slot->handler || !slot->claim_again_on_reopen) return;
                std::lock_guard claim_lock(claims->mutex);
                claims->manager.claim_again();
                return;
            }
            if (event.kind() != EventKind::Payload) return;
            std::lock_guard lock(slot->mutex);
            if (slot->handler) slot->handler->handle_frames(event.frames());
        });
}

J1939Channel::~J1939Channel() {
    if (is_open() && !close()) {
        // The device did not go off the bus; everything of the channel ends anyway, so
        // no thread outlives it.
        remove_frame_handler();
        drop_senders();
        join_tx_thread();
    }
    device_link_->subscription.unsubscribe();
}

const std::shared_ptr<ostbus::CanDevice>& J1939Channel::device() const { return device_link_->device; }

void J1939Channel::set_thread_starter_for_testing(ThreadStarter starter) {
    g_thread_starter.store(starter ? starter : &start_platform_thread);
}

void J1939Channel::set_next_handle_for_testing(std::uint32_t count) { g_next_local_handle.store(count); }

J1939Result<EventReceiver> J1939Channel::open(std::size_t event_bound) {
    std::unique_lock link_lock(device_link_->mutex);
    if (event_sender_) return ost::fail(error_code::wrong_state, "Channel already open");

    auto [command_tx, command_rx] = make_queue<TxCommand>();
    auto [event_tx, event_rx] = event_bound == 0 ? make_queue<ChannelEvent>()
                                                 : make_bounded_queue<ChannelEvent>(event_bound, &ChannelEvent::events_lost);
    command_sender_ = command_tx;
    event_sender_ = event_tx;
    {
        std::lock_guard lock(pending_tx_->closes_mutex);
        pending_tx_->closes_sender = command_tx;
    }
    {
        std::lock_guard lock(claim_manager_->mutex);
        claim_manager_->manager.set_sender(command_tx);
    }
    {
        std::lock_guard lock(tp_manager_->mutex);
        // A claim change that the last open period's transmit thread handled after the
        // close is stale: this period starts without addresses.
        tp_manager_->manager.close_all();
        tp_manager_->manager.set_senders(command_tx, event_tx);
    }

    J1939Result<bool> up = bring_on_bus(*device_link_->device);
    if (!up) {
        drop_senders();
        return ost::fail(std::move(up).error());
    }
    const bool requested_bus_on = *up;
    // The handler slot is never locked inside the device link: the handler holds the
    // slot while it takes the pending queue, and writers hold that before the link.
    link_lock.unlock();
    {
        // Frames of an earlier open period that were never acknowledged. Nothing is
        // written before the handler is in place.
        std::lock_guard lock(pending_tx_->mutex);
        pending_tx_->entries.clear();
    }

    {
        auto handler = std::make_unique<FrameHandler>(event_tx, command_tx, pending_tx_, claim_manager_, tp_manager_,
                                                      tx_echo_, tp_passthrough_);
        std::lock_guard lock(device_link_->slot->mutex);
        device_link_->slot->handler = std::move(handler);
    }

    TxThreadParts parts{std::move(command_rx), device_link_, claim_manager_, tp_manager_, pending_tx_, event_tx};
    auto body = [parts = std::make_shared<TxThreadParts>(std::move(parts))]() mutable {
        run_tx_thread(std::move(*parts));
    };
    ost::Result<std::thread> thread =
        g_thread_starter.load()(fmt::format("J1939Channel({})::tx_thread", handle_), std::move(body));
    if (!thread) {
        // Closed again, as after a device that did not come up.
        logging::error(log_target, "Failed to start J1939 Tx thread: {}", thread.error().message);
        remove_frame_handler();
        if (requested_bus_on) {
            std::lock_guard lock(device_link_->mutex);
            (void)take_off_bus(*device_link_->device);
        }
        drop_senders();
        return ost::fail(error_code::invalid_argument,
                         fmt::format("Failed to start J1939 Tx thread: {}", thread.error().message));
    }
    tx_thread_ = std::move(*thread);
    return std::move(event_rx);
}

J1939Status J1939Channel::close() {
    tx_echo_->store(false);

    // Release every claim; a release may ask to send the Address Claimed message of the
    // local channel that takes over the address.
    std::vector<J1939Message> release_messages;
    {
        std::lock_guard lock(claim_manager_->mutex);
        for (std::uint8_t address : claim_manager_->manager.channel_addresses(true)) {
            auto released = claim_manager_->manager.release(address);
            if (!released || !*released) continue;
            if (auto* send = std::get_if<TxSend>(&**released)) release_messages.push_back(std::move(send->message));
        }
    }
    {
        std::lock_guard lock(device_link_->mutex);
        for (const J1939Message& message : release_messages) (void)device_link_->device->write(frame_of(message));
        let_driver_send(*device_link_->device);
    }

    // From here on no received frame reaches the channel.
    remove_frame_handler();

    {
        std::lock_guard lock(device_link_->mutex);
        if (J1939Status off = take_off_bus(*device_link_->device); !off) {
            logging::error(log_target, "Failed to take CAN channel off bus: {}", off.error().message);
            return off;
        }
    }

    drop_senders();
    join_tx_thread();
    return {};
}

std::size_t J1939Channel::transfer_frames_pending() const {
    std::lock_guard lock(tp_manager_->mutex);
    return tp_manager_->manager.frames_to_send();
}

void J1939Channel::remove_frame_handler() {
    std::unique_ptr<FrameHandler> handler;
    {
        std::lock_guard lock(device_link_->slot->mutex);
        handler = std::move(device_link_->slot->handler);
    }
}

// Ends the transport protocol's sessions and takes every sender away from the channel
// and both managers; the transmit thread ends once the last command sender is gone.
void J1939Channel::drop_senders() {
    {
        std::lock_guard lock(tp_manager_->mutex);
        tp_manager_->manager.close_all();
    }
    event_sender_.reset();
    command_sender_.reset();
    {
        std::lock_guard lock(pending_tx_->closes_mutex);
        pending_tx_->closes_sender.reset();
    }
    {
        std::lock_guard lock(claim_manager_->mutex);
        claim_manager_->manager.set_sender(std::nullopt);
    }
}

void J1939Channel::join_tx_thread() {
    if (!tx_thread_) return;
    if (tx_thread_->joinable()) tx_thread_->join();
    tx_thread_.reset();
}

SendStatus J1939Channel::send(J1939Message message, std::optional<std::uint32_t> tx_tag) {
    if (!event_sender_) return ost::fail(error_code::wrong_state, "Channel not open");
    if (message.size() > 8) {
        if (tp_passthrough_) {
            return ost::fail(error_code::invalid_argument, "Cannot send multi-frame message in TP passthrough mode");
        }
        std::lock_guard lock(tp_manager_->mutex);
        J1939Status queued = tp_manager_->manager.send(std::move(message), tx_tag);
        if (!queued) return ost::fail(std::move(queued).error());
        return {};
    }
    ostbus::DriverOutcome written = write_tracked(*pending_tx_, *device_link_, message, tx_tag);
    if (!written) {
        logging::error(log_target, "Failed to write CAN message: {}", send_failed);
        return ost::fail(SendError{J1939Error{written.error().value, std::string(send_failed)}, true});
    }
    return {};
}

J1939Status J1939Channel::claim_address(std::uint8_t address, std::uint64_t name) {
    if (!event_sender_) return ost::fail(error_code::wrong_state, "Channel not open");
    J1939Result<std::optional<J1939Message>> started = std::optional<J1939Message>{};
    {
        std::lock_guard lock(claim_manager_->mutex);
        started = claim_manager_->manager.start_claim(address, name);
    }
    if (!started) {
        logging::error(log_target, "Failed to start Address Claim");
        return ost::fail(std::move(started).error());
    }
    if (*started) {
        SendStatus sent = send(std::move(**started), std::nullopt);
        if (!sent) return ost::fail(J1939Error(std::move(sent).error()));
    }
    return {};
}

void J1939Channel::claim_again() {
    if (!event_sender_) return;
    std::lock_guard lock(claim_manager_->mutex);
    claim_manager_->manager.claim_again();
}

void J1939Channel::set_claim_again_on_reopen(bool on) {
    std::lock_guard lock(device_link_->slot->mutex);
    device_link_->slot->claim_again_on_reopen = on;
}

J1939Status J1939Channel::remove_address_claim(std::uint8_t address) {
    J1939Result<std::optional<TxCommand>> released = std::optional<TxCommand>{};
    {
        std::lock_guard lock(claim_manager_->mutex);
        released = claim_manager_->manager.release(address);
    }
    if (!released) return ost::fail(error_code::invalid_argument, "Address not claimed");
    // The transport protocol stops answering for the address at once. The transmit
    // thread forgets it too, after any claim change for it still in its queue.
    {
        std::lock_guard lock(tp_manager_->mutex);
        tp_manager_->manager.remove_claimed(address);
    }
    if (command_sender_) {
        (void)command_sender_->send(TxEvent{address, AddressClaimState::Unclaimed, false, false});
    }
    // On a closed channel there is nobody to send it.
    if (*released && command_sender_) (void)command_sender_->send(std::move(**released));
    return {};
}

namespace {
// Options 2 to 8 belong to the transport protocol.
bool is_tp_option(std::uint32_t option) {
    return option >= J1939_OPTION_TP_INTERPACKET_TIME && option <= J1939_OPTION_TP_T4;
}
}  // namespace

J1939Status J1939Channel::set_option(std::uint32_t option, std::uint32_t value) {
    switch (option) {
        case J1939_OPTION_TX_ECHO:
            if (value > 1) return ost::fail(error_code::invalid_argument, "Invalid value for TX echo");
            tx_echo_->store(value == 1);
            return {};
        case J1939_OPTION_TP_PASSTHROUGH:
            if (is_open()) {
                return ost::fail(error_code::wrong_state, "Cannot change TP passthrough when channel is open");
            }
            if (value > 1) return ost::fail(error_code::invalid_argument, "Invalid value for TP passthrough");
            tp_passthrough_ = value == 1;
            return {};
        default:
            if (is_tp_option(option)) {
                std::lock_guard lock(tp_manager_->mutex);
                return tp_manager_->manager.set_option(option, value);
            }
            return ost::fail(error_code::invalid_argument, "Invalid option");
    }
}

J1939Result<std::uint32_t> J1939Channel::get_option(std::uint32_t option) const {
    switch (option) {
        case J1939_OPTION_TX_ECHO: return tx_echo_->load() ? 1u : 0u;
        case J1939_OPTION_TP_PASSTHROUGH: return tp_passthrough_ ? 1u : 0u;
        default:
            if (is_tp_option(option)) {
                std::lock_guard lock(tp_manager_->mutex);
                return tp_manager_->manager.get_option(option);
            }
            return ost::fail(error_code::invalid_argument, "Invalid option");
    }
}

}  // namespace ostj1939lib
