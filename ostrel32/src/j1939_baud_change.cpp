/*
 * Carries out a bit-rate change that waits for a message to leave first, and defines the names and
 * codes that the immediate change shares. The thread waits for the confirmation flag, takes the
 * channel out of its holder, reconfigures the device and puts the channel back. Success or not, it
 * then clears the trigger and, last, the running flag.
 */
#include "j1939_baud_change.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "connect.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view log_target = "ostrel32::j1939_client";
constexpr auto change_limit = std::chrono::seconds(3);

// Waits for the confirmation of the triggering message; true when it came in time.
bool trigger_confirmed(J1939RxContext& rx) {
    std::unique_lock guard(rx.trigger_lock);
    // A confirmation that came before this wait counts too, as the flag is tested first. It is
    // used up below, so the next change waits for its own.
    if (!rx.trigger_changed.wait_for(guard, change_limit, [&] { return rx.trigger_acked; })) return false;
    rx.trigger_acked = false;
    return true;
}

void change_after_message(J1939ClientShared& shared, std::uint32_t bit_rate) {
    const std::int32_t id = shared.client_id;
    if (!trigger_confirmed(*shared.rx)) {
        logging::error(log_target, "Timed out waiting for deferred baud-change trigger Tx ack for client ID {}", id);
        return;
    }
    // Held to the end of the function, with `channel_lock` taken inside it twice; code needing
    // both must take them in this order.
    std::lock_guard device_guard(shared.device_lock);
    if (!shared.device) return;
    ostbus::CanDevice& device = *shared.device;
    std::unique_ptr<ostj1939lib::J1939Channel> channel;
    {
        std::lock_guard guard(shared.channel_lock);
        channel = std::move(shared.channel);
    }
    using Waiter = ostbus::CapturingEventWaiter<ostbus::CanDeviceEvent>;
    // Created before the new configuration is set, so an Up that follows at once is not missed.
    auto waiter = Waiter::create(std::string(j1939_baud_naming.waiter) + std::to_string(id), device.notifier(),
                                 {ostbus::EventKind::Up, ostbus::EventKind::Misconfigured});
    device.set_bus_config(bus_config_for_rate(bit_rate));
    const auto event = waiter->wait_event(change_limit);
    waiter.reset();
    // No event within the limit counts as a failure, just like Misconfigured.
    if (event && event->kind() == ostbus::EventKind::Up) {
        shared.device_lost.store(false);
    } else {
        logging::error(log_target, "J1939 baud change to {} failed for client ID {}", bit_rate, id);
        shared.device_lost.store(true);
    }
    std::lock_guard guard(shared.channel_lock);
    // Put back after a failure as well; `device_lost` then carries the bad news.
    shared.channel = std::move(channel);
}

}  // namespace

const BaudChangeNaming j1939_baud_naming{"rp1210_j1939_baud_", "rp1210_j1939_baud_restore_", "J1939 baud change",
                                         log_target, j1939_different_rate_code};

void j1939_baud_thread(std::shared_ptr<J1939ClientShared> shared, std::uint32_t bit_rate) {
    change_after_message(*shared, bit_rate);
    {
        // A trigger whose message never left must not tag a later one.
        std::lock_guard guard(shared->rx->trigger_lock);
        shared->rx->trigger_pending = false;
    }
    // Last: a new change may start once this is clear.
    shared->timing_change_running.store(false);
}

}  // namespace ostrel32
