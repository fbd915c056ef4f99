#pragma once
// One physical bus inside one process, shared by every CanDevice on it.
//
// It holds the bus's settings (timing, name, exclusive flag) and the up flag. A change
// of the settings wakes its runtime thread, which publishes one Reconfigure to the
// subscribed CanDevice machines however many changes came before it ran; each of them
// then reopens its channel with the settings stored at that time.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ostbus/bus_config.hpp"
#include "ostbus/events.hpp"
#include "ostbus/network_system/can_handle.hpp"
#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "ostbus/state_machine/runtime_core.hpp"

namespace ostbus {

class BusDevice {
    struct PrivateTag {};

public:
    struct Context {
        std::shared_ptr<Notifier<DeviceEvent>> notifier;
        std::atomic<bool> up{false};
    };
    using Machine = StateMachine<Context, BusEvent>;

    // Stores the settings, enters `up` on this thread (setting the up flag and
    // publishing Up to nobody yet) and starts the runtime thread. Fails with -30 when
    // the runtime's wait objects cannot be created.
    static DriverResult<std::shared_ptr<BusDevice>> create(BusSettings settings);

    BusDevice(PrivateTag, BusSettings settings, std::shared_ptr<ThreadControl> runtime,
              std::shared_ptr<Machine> machine);
    BusDevice(const BusDevice&) = delete;
    BusDevice& operator=(const BusDevice&) = delete;
    // Clears the notifier (subscribers receive Closed), stops and joins the runtime.
    ~BusDevice();

    // Stores a new exclusive flag; true when it changed (the devices are told).
    bool set_exclusive(bool value);
    // Stores a new timing unless it matches the stored one within the stored tolerances.
    void set_bus_config(const BusConfig& config);

    BusSettings settings() const;
    // Runs `f` with the settings while holding the bus lock.
    template <typename F>
    decltype(auto) with_settings(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(settings_);
    }

    Notifier<DeviceEvent>& notifier() const { return *machine_->context().notifier; }
    bool is_up() const { return machine_->context().up.load(); }
    std::string state_name() const { return machine_->state_name(); }
    const std::string& name() const { return machine_->name(); }

private:
    void wake();

    mutable std::mutex mutex_;
    BusSettings settings_;
    std::shared_ptr<ThreadControl> runtime_;
    std::shared_ptr<Machine> machine_;
};

}  // namespace ostbus
