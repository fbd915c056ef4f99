#include "j1939/j1939_baud_change.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "connect/connect.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view log_target = "ostrel32::j1939_client";
constexpr auto change_limit = std::chrono::seconds(3);
// The claim machine reports Claimed 250 ms after an undisputed claim.
constexpr auto claim_again_limit = std::chrono::milliseconds(1250);

bool settled(TriggerState state) {
    return state == TriggerState::Confirmed || state == TriggerState::Failed || state == TriggerState::Cancelled;
}

// Waits for the outcome of the message that starts the change. A single frame is
// confirmed within 3 s or never; a transfer is given the time it takes (the transport
// protocol ends every transfer, by its own time-outs at the latest), unless the client
// disconnects meanwhile.
TriggerState trigger_outcome(J1939RxContext& rx) {
    std::unique_lock guard(rx.trigger_lock);
    const bool moved = rx.trigger_changed.wait_for(
        guard, change_limit, [&] { return settled(rx.trigger) || rx.trigger == TriggerState::InTransfer; });
    if (!moved) return rx.trigger;
    rx.trigger_changed.wait(guard, [&] { return settled(rx.trigger); });
    return rx.trigger;
}

void change_after_message(J1939ClientShared& shared, std::uint32_t bit_rate) {
    const std::int32_t id = shared.client_id;
    switch (trigger_outcome(*shared.rx)) {
        case TriggerState::Confirmed: break;
        case TriggerState::Cancelled: return;
        case TriggerState::Failed:
            logging::error(log_target, "Deferred baud-change trigger message failed for client ID {}", id);
            return;
        default:
            logging::error(log_target, "Timed out waiting for deferred baud-change trigger Tx ack for client ID {}",
                           id);
            return;
    }
    std::lock_guard device_guard(shared.device_lock);
    if (!shared.device) return;
    ostbus::CanDevice& device = *shared.device;
    std::unique_ptr<ostj1939lib::J1939Channel> channel;
    {
        std::lock_guard guard(shared.channel_lock);
        channel = std::move(shared.channel);
    }
    const std::vector<ClientClaim> held = held_claims(*shared.rx);
    using Waiter = ostbus::CapturingEventWaiter<ostbus::CanDeviceEvent>;
    auto waiter = Waiter::create(std::string(j1939_baud_naming.waiter) + std::to_string(id), device.notifier(),
                                 {ostbus::EventKind::Up, ostbus::EventKind::Misconfigured});
    device.set_bus_config(bus_config_for_rate(bit_rate));
    const auto event = waiter->wait_event(change_limit);
    waiter.reset();
    if (event && event->kind() == ostbus::EventKind::Up) {
        shared.device_lost.store(false);
        if (channel) channel->claim_again();
        wait_for_claims_again(*shared.rx, held);
    } else {
        logging::error(log_target, "J1939 baud change to {} failed for client ID {}", bit_rate, id);
        shared.device_lost.store(true);
    }
    std::lock_guard guard(shared.channel_lock);
    shared.channel = std::move(channel);
}

}  // namespace

const BaudChangeNaming j1939_baud_naming{"rp1210_j1939_baud_", "rp1210_j1939_baud_restore_", "J1939 baud change",
                                         log_target, j1939_different_rate_code};

std::vector<ClientClaim> held_claims(J1939RxContext& rx) {
    std::lock_guard guard(rx.claims_lock);
    std::vector<ClientClaim> held;
    std::copy_if(rx.claims.begin(), rx.claims.end(), std::back_inserter(held),
                 [](const ClientClaim& c) { return c.claimed; });
    return held;
}

void wait_for_claims_again(J1939RxContext& rx, const std::vector<ClientClaim>& held) {
    if (held.empty()) return;
    const auto reported_again = [&] {
        return std::all_of(held.begin(), held.end(), [&](const ClientClaim& before) {
            return std::any_of(rx.claims.begin(), rx.claims.end(), [&](const ClientClaim& now) {
                return now.address == before.address && now.reports != before.reports;
            });
        });
    };
    std::unique_lock guard(rx.claims_lock);
    // Without the reports in time the channel goes back anyway: its claims run on.
    (void)rx.claims_changed.wait_for(guard, claim_again_limit, reported_again);
}

void j1939_baud_thread(std::shared_ptr<J1939ClientShared> shared, std::uint32_t bit_rate) {
    change_after_message(*shared, bit_rate);
    {
        // A trigger whose message never left must not tag a later one.
        std::lock_guard guard(shared->rx->trigger_lock);
        shared->rx->trigger = TriggerState::None;
    }
    // Last: a new change may start once this is clear.
    shared->timing_change_running.store(false);
}

}  // namespace ostrel32
