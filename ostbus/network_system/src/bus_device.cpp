/*
 * Holds the settings that the devices on one bus share and tells its subscribers when they change
 * or the bus goes up or down. A setter stores the new value under the mutex and wakes the runtime,
 * whose Timer event the state machine turns into a Reconfigure notice. The notice carries no
 * settings, so subscribers read the current ones themselves.
 */
#include "ostbus/network_system/bus_device.hpp"

#include <chrono>

#include "ostbus32/ostbus32.h"
#include "platform/log.hpp"

namespace ostbus {
namespace {

using Context = BusDevice::Context;
using Result = HandlerResult<Context, BusEvent>;

Result state_down(Context& context, const BusEvent& event, std::uint32_t tag);

Result state_up(Context& context, const BusEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            // The flag changes before the notice, so a subscriber that reads it in response finds
            // the new state.
            context.up.store(true);
            context.notifier->notify(DeviceEvent(EventKind::Up));
            return Result::stay();
        case EventKind::Exit:
            context.up.store(false);
            context.notifier->notify(DeviceEvent(EventKind::Down));
            return Result::stay();
        case EventKind::Timer:
            context.notifier->notify(DeviceEvent(EventKind::Reconfigure));
            return Result::stay();
        case EventKind::Down:
            return Result::transition(&state_down);
        default:
            return Result::stay();
    }
}

// Entry needs no notice here, as leaving up has already published Down; settings changes are still
// passed on.
Result state_down(Context& context, const BusEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Timer:
            context.notifier->notify(DeviceEvent(EventKind::Reconfigure));
            return Result::stay();
        case EventKind::Up:
            return Result::transition(&state_up);
        default:
            return Result::stay();
    }
}

const char* state_names(BusDevice::Machine::Handler handler) {
    if (handler == &state_up) return "up";
    if (handler == &state_down) return "down";
    return "unknown";
}

}  // namespace

DriverResult<std::shared_ptr<BusDevice>> BusDevice::create(BusSettings settings) {
    try {
        ost::Result<std::shared_ptr<ThreadControl>> runtime = ThreadControl::create();
        if (!runtime) {
            logging::error("ostbus", "{}", runtime.error().message);
            return driver_failure(obERR_NOMEM);  // out of events or timers
        }
        std::string name = settings.name.value_or("BUS");
        auto machine = Machine::create(name, &state_up, &state_names);
        // Must be in place before Entry is dispatched, because state_up notifies through it.
        machine->context().notifier = Notifier<DeviceEvent>::create();
        auto bus = std::make_shared<BusDevice>(PrivateTag{}, std::move(settings), *runtime, machine);
        machine->dispatch(BusEvent(EventKind::Entry), 0);
        spawn_runtime(name + "_step", *runtime, std::weak_ptr<Machine>(machine), BusEvent(EventKind::Timer), 0);
        return bus;
    } catch (const std::bad_alloc&) {
        return driver_failure(obERR_NOMEM);
    }
}

BusDevice::BusDevice(PrivateTag, BusSettings settings, std::shared_ptr<ThreadControl> runtime,
                     std::shared_ptr<Machine> machine)
    : settings_(std::move(settings)), runtime_(std::move(runtime)), machine_(std::move(machine)) {}

// Subscribers are dropped first, so a late timer event reaches none of them while the runtime
// stops.
BusDevice::~BusDevice() {
    machine_->context().notifier->clear();
    runtime_->stop();  // from the runtime thread itself it returns at once
}

// Notices go out from the runtime, not the caller, so setters may call this holding mutex_
// although subscribers need that mutex to read the settings.
void BusDevice::wake() { runtime_->schedule(std::chrono::nanoseconds::zero()); }

// Test and change are one step under the lock, so of two devices claiming the bus only one gets
// true.
bool BusDevice::set_exclusive(bool value) {
    std::lock_guard lock(mutex_);
    if (settings_.exclusive == value) return false;
    settings_.exclusive = value;
    wake();
    return true;
}

// A matching timing causes no notice; next_candidate in the autobaud device makes the same test to
// predict a reopening, so keep both alike.
void BusDevice::set_bus_config(const BusConfig& config) {
    std::lock_guard lock(mutex_);
    if (settings_.config.matches(config)) return;
    settings_.config = config;
    wake();
}

BusSettings BusDevice::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

}  // namespace ostbus
