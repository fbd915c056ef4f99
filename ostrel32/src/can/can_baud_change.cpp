/*
 * Changes a CAN client's bit rate by handing the device a new bus timing and waiting for the event
 * that tells how it went. The immediate path runs on the caller's thread and puts the old timing
 * back on failure. The deferred path first empties the transmit buffer, parks the transmit thread
 * and flushes the driver, and on a failed switch marks the device lost instead of restoring.
 * Parking is a handshake over two flags, one lock and one condition variable, shared by the holder
 * and the transmit loop.
 */
#include "can/can_baud_change.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "connect/connect.hpp"
#include "exports/result_codes.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

using Clock = std::chrono::steady_clock;
using CapturingWaiter = ostbus::CapturingEventWaiter<ostbus::CanDeviceEvent>;
using Waiter = ostbus::EventWaiter<ostbus::CanDeviceEvent>;

constexpr std::string_view log_target = "ostrel32::can_client";
constexpr auto change_limit = std::chrono::seconds(3);
constexpr std::uint32_t write_sync_limit_ms = 3000;
constexpr double high_rate_sample_point = 0.75;
constexpr double sample_point = 0.875;
constexpr std::uint32_t high_rate_above = 500000;
constexpr double tolerance = 0.001;

// Listening for Misconfigured as well as Up lets a rejected timing end the wait early instead of
// using up the whole limit.
std::shared_ptr<CapturingWaiter> change_waiter(std::int32_t client_id, ostbus::CanDevice& device) {
    return CapturingWaiter::create("rp1210_baud_" + std::to_string(client_id), device.notifier(),
                                   {ostbus::EventKind::Up, ostbus::EventKind::Misconfigured});
}

// An empty event means the wait ran out, so a timeout and a Misconfigured event both count as
// failure.
bool came_up(const std::optional<ostbus::CanDeviceEvent>& event) {
    return event && event->kind() == ostbus::EventKind::Up;
}

// Holds the transmit thread between two records for as long as it lives.
class TxHold {
public:
    explicit TxHold(CanClientShared& shared) : shared_(shared) {
        {
            std::lock_guard guard(shared_.tx_pause_lock);
            shared_.tx_pause_requested = true;
        }
        // A transmit thread waiting for a record comes round to the hold at once.
        shared_.tx_buffer->wake_readers();
    }
    ~TxHold() {
        {
            std::lock_guard guard(shared_.tx_pause_lock);
            shared_.tx_pause_requested = false;
        }
        shared_.tx_pause_changed.notify_all();
    }
    TxHold(const TxHold&) = delete;
    TxHold& operator=(const TxHold&) = delete;

    // True once the transmit thread holds, or when it has stopped; false at `deadline`.
    bool wait_held(Clock::time_point deadline) {
        std::unique_lock guard(shared_.tx_pause_lock);
        return shared_.tx_pause_changed.wait_until(
            guard, deadline, [this] { return shared_.tx_paused || shared_.tx_stop.load(); });
    }

private:
    CanClientShared& shared_;
};

// Waits up to 3 s for drain and hold together, 3 s for the driver and 3 s for the event, so a
// disconnect joining this thread may wait about 9 s.
void change_after_message(CanClientShared& shared, std::uint32_t bit_rate) {
    const std::int32_t id = shared.client_id;
    // The queued messages go first, the triggering one last; then the transmit thread
    // holds, so that nothing it takes out later is written during the change.
    const auto deadline = Clock::now() + change_limit;
    // Declared at function scope so that every return below releases the transmit thread.
    std::optional<TxHold> hold;
    bool drained = shared.tx_buffer->wait_until_empty(change_limit);
    if (drained) {
        // An empty buffer is not enough: the transmit thread may have taken the last record and
        // still be writing it. It reaches the hold only after that write ends. If draining took 2
        // s, 1 s is left here.
        hold.emplace(shared);
        drained = hold->wait_held(deadline);
    }
    // The device has not been touched yet, so the old rate stays in force.
    if (!drained) {
        logging::error(log_target, "Timed out waiting for Tx buffer to drain during baud change for client ID {}",
                       id);
        return;
    }
    std::shared_ptr<ostbus::CanDevice> device;
    {
        // The copied pointer keeps the device alive through the waits below without holding the
        // lock.
        std::lock_guard guard(shared.device_lock);
        device = shared.device;
    }
    if (!device) {
        logging::error(log_target, "No CAN device available during baud change for client ID {}", id);
        shared.device_lost.store(true);
        return;
    }
    if (!device->write_sync(write_sync_limit_ms).ok()) {
        logging::error(log_target, "Failed to flush CAN device during baud change for client ID {}", id);
        return;
    }
    // Must exist before the timing is set, or an event published in between would be missed.
    const auto waiter = change_waiter(id, *device);
    device->set_bus_config(bus_config_for_rate(bit_rate));
    if (came_up(waiter->wait_event(change_limit))) {
        shared.device_lost.store(false);
        return;
    }
    // The application learnt of the change's success when it asked for it; from now on
    // its sends and reads answer 142.
    logging::error(log_target, "Baud change to {} failed for client ID {}; the client's device is marked lost",
                   bit_rate, id);
    shared.device_lost.store(true);
}

}  // namespace

ostbus::BusConfig bus_config_for_rate(std::uint32_t bit_rate) {
    // The limit itself belongs to the lower range: 500000 gives 0.875, 1000000 gives 0.75.
    const double point = bit_rate > high_rate_above ? high_rate_sample_point : sample_point;
    return ostbus::BusConfig::classic(ostbus::BusTiming{static_cast<double>(bit_rate), point, tolerance, tolerance});
}

const BaudChangeNaming can_baud_naming{"rp1210_baud_", "rp1210_baud_restore_", "Baud change", log_target,
                                       can_different_rate_code};

ost::Status change_baud_now(std::int32_t client_id, ostbus::CanDevice& device, std::uint32_t bit_rate,
                            const BaudChangeNaming& naming) {
    // Read before the change, since afterwards the old timing could no longer be asked for; left
    // empty, it rules out a restore.
    std::optional<ostbus::BusConfig> previous;
    if (auto in_force = device.bus_params()) previous = in_force->config;

    auto waiter = CapturingWaiter::create(std::string(naming.waiter) + std::to_string(client_id), device.notifier(),
                                          {ostbus::EventKind::Up, ostbus::EventKind::Misconfigured});
    device.set_bus_config(bus_config_for_rate(bit_rate));
    const bool up = came_up(waiter->wait_event(change_limit));
    waiter.reset();
    if (up) return {};

    logging::error(naming.log_target, "{} to {} failed for client ID {}; attempting to restore", naming.what,
                   bit_rate, client_id);
    if (previous) {
        // Waits for Up alone, so a restore that fails takes the full 3 s, and the caller may be
        // blocked for about 6 s in all.
        const auto restore = Waiter::create(std::string(naming.restore_waiter) + std::to_string(client_id),
                                            device.notifier(), ostbus::CanDeviceEvent(ostbus::EventKind::Up));
        device.set_bus_config(*previous);
        if (restore->wait(change_limit)) {
            // Still an error although the bus works again, because the requested rate is not in
            // force.
            return ost::fail(naming.restored_code, "Baud change failed; previous rate restored");
        }
    }
    logging::error(naming.log_target, "{} restore also failed for client ID {}; client left in unknown state",
                   naming.what, client_id);
    return ost::fail(code::hardware_not_responding, "Baud change failed; bus state unknown");
}

void can_baud_thread(std::shared_ptr<CanClientShared> shared, std::uint32_t bit_rate) {
    change_after_message(*shared, bit_rate);
    // Last: a new change may start once this is clear.
    shared->baud_change_running.store(false);
}

void wait_while_held(CanClientShared& shared) {
    std::unique_lock guard(shared.tx_pause_lock);
    // Request and answer are read and set under the same lock, so neither side can miss the
    // other's notification.
    if (!shared.tx_pause_requested) return;
    shared.tx_paused = true;
    shared.tx_pause_changed.notify_all();
    // The stop flag ends the wait too; otherwise a disconnect during a hold could not join this
    // thread.
    shared.tx_pause_changed.wait(guard, [&] { return !shared.tx_pause_requested || shared.tx_stop.load(); });
    shared.tx_paused = false;
}

}  // namespace ostrel32
