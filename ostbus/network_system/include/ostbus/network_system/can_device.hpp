#pragma once
// CanDevice: keeps one driver channel open on one bus for its users.
//
// A state machine driven by two runtime threads of its own ("<name>_step" delivers
// Timer, "<name>_cfg" delivers Reconfigure) and by its bus's Reconfigure, plus a read
// thread "<name>_rx" while the channel is on the bus. It opens the channel with the
// bus's timing, retries when the channel is busy or missing, reopens when its own or
// the bus's settings change (unless the open channel already has them) or when the
// channel is lost, claims and releases the bus for exclusive use, and publishes its
// state changes and every received batch of frames through its notifier. A batch ends
// with a loss mark (see loss_mark) when the driver lost frames after the last one it
// kept. A lost channel (its reader found it gone) is published as Down, then Missing at
// once. Any other reopening but one for a new bit rate first lets the driver send what
// it accepted (bounded) and publishes what arrived meanwhile, before Down. Frames are
// written on the caller's thread.
//
// Users never drive the machine: set_config and set_bus_config change shared data and
// wake a runtime thread. The last user may let go from anywhere, also from inside one
// of the device's own callbacks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostbus/channel_identity.hpp"
#include "ostbus/events.hpp"
#include "ostbus/network_system/bus_device.hpp"
#include "ostbus/network_system/can_handle.hpp"
#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "ostbus/state_machine/runtime_core.hpp"

namespace ostbus {

struct CanDeviceConfig {
    // How long busy, missing and a lost channel wait before the next attempt; none: no
    // automatic retry.
    std::optional<std::chrono::nanoseconds> retry_delay = std::chrono::seconds(1);
    ChannelIdentity identity;
    bool silent = false;     // listen only
    bool exclusive = false;  // hold the bus for exclusive use
    bool bus_on = true;      // false: accept the settings but stay off the bus

    CanDeviceConfig() = default;
    explicit CanDeviceConfig(ChannelIdentity id) : identity(std::move(id)) {}

    friend bool operator==(const CanDeviceConfig&, const CanDeviceConfig&) = default;
};

namespace detail {
struct CanDeviceContext;
}

class CanDevice {
    struct PrivateTag {};

public:
    using Machine = StateMachine<detail::CanDeviceContext, DeviceEvent>;

    // Builds the device in `waiting`, delivers Entry on this thread, subscribes it to the
    // bus and starts its runtime threads. Fails with -1 without a bus, with -30 when a
    // runtime's wait objects cannot be created.
    static DriverResult<std::shared_ptr<CanDevice>> create(std::string name, std::shared_ptr<BusDevice> bus,
                                                           CanDeviceConfig config);
    static DriverResult<std::shared_ptr<CanDevice>> create_with_defaults(std::string name,
                                                                         std::shared_ptr<BusDevice> bus,
                                                                         ChannelIdentity identity);

    CanDevice(PrivateTag, std::shared_ptr<Machine> machine);
    CanDevice(const CanDevice&) = delete;
    CanDevice& operator=(const CanDevice&) = delete;
    // Shutdown: no more bus events, runtimes stopped, notifier cleared (Closed), channel
    // off the bus and closed, read thread ended, exclusive claim given back. When the
    // last owner lets go on one of the device's own threads (inside a subscriber), the
    // channel is closed and the notifier cleared at once, and a short-lived helper
    // thread "<name>_close" stops and joins the device's threads, which may be waiting
    // for the releasing one.
    ~CanDevice();

    // Operations on the open channel; -10 when none is open.
    DriverOutcome write(const CanMessage& message);
    DriverStatus write_sync(std::uint32_t timeout_ms);
    // Whether the driver returns an acknowledgement of each frame this device writes (on
    // by default): applied to the open channel at once and to every later opening. Users
    // that never look at acknowledgements turn them off, which spares the read thread a
    // wake-up per frame written.
    DriverStatus set_tx_acks(bool on);
    DriverResult<std::uint32_t> read_status();
    DriverResult<std::uint32_t> bus_type();
    DriverResult<std::uint64_t> firmware_version();
    DriverResult<BusSettings> bus_params();

    bool is_open() const;
    // The outcome of the last attempt to open the channel: obOK after a success (or before
    // any attempt), else the status it failed with (what made the device misconfigured,
    // busy or missing).
    DriverStatus last_open_status() const;
    std::string state_name() const;
    ChannelIdentity identity() const;
    CanDeviceConfig config() const;
    const std::string& name() const;
    // A different configuration becomes pending and is applied at the next opening; the
    // active one given again drops a change still pending.
    void set_config(const CanDeviceConfig& config);
    // Asks the bus for a new timing.
    void set_bus_config(const BusConfig& config);

    Notifier<CanDeviceEvent>& notifier() const;
    const std::shared_ptr<BusDevice>& bus() const;

private:
    std::shared_ptr<Machine> machine_;
};

// Whether frames written to `device` can still leave: it is open and its bus is not off
// (a status that cannot be read says nothing against it).
bool frames_can_leave(CanDevice& device);

}  // namespace ostbus
