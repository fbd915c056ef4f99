#pragma once
// AutoBaudDevice: finds the bit rate of a bus by listening.
//
// It owns a CanDevice that opens the channel silently and exclusively and steps the
// bus through a list of candidate timings, one candidate time each, until that device
// receives traffic (a frame that is neither an error frame, nor a transmit request, nor
// an unacknowledged transmission). The device then reopens as a normal, non-exclusive
// participant on the timing in force, and the AutoBaudDevice publishes Up followed by
// Payload with that BusConfig. With an overall time limit it gives up with
// AutoBaudFailed. With a probe frame, every pass after the first through the list is
// made non-silent, writing the probe on each candidate so that a quiet node answers
// with its acknowledgement.
//
// A channel that a handle of this or another process already holds on the bus at a
// known timing is not listened to: the device joins that timing as a normal, non-exclusive
// participant, and Up follows as soon as it is open, so the channel's users lose nothing.
//
// Published DeviceEvents: Missing and Busy (passed on from the device while waiting for
// it), Down (the device went down while listening), Payload (the bus's BusConfig each
// time a candidate is listened to, and once more on success), Up, AutoBaudFailed, and
// Closed at release. Users subscribe to the notifier and use device() for everything
// else. The last owner may let go from anywhere, also from inside a notification.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostbus/bus_config.hpp"
#include "ostbus/can_message.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/events.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "platform/result.hpp"

namespace ostbus {

struct AutoBaudSettings {
    std::vector<BusConfig> candidates;                          // tried in this order
    std::optional<std::chrono::nanoseconds> candidate_time;     // per candidate; none: stay on it
    std::optional<std::chrono::nanoseconds> timeout;            // overall; none: never give up
    std::optional<CanMessage> probe;                            // written from the second pass on
    ChannelIdentity identity;
};

// Whether a received frame shows another node on the bus at the timing in force: not an
// error frame, not a transmit request, and not our own transmission that nobody
// acknowledged.
bool is_traffic(const CanMessage& frame);

namespace detail {
struct AutoBaudContext;
}

class AutoBaudDevice {
    struct PrivateTag {};

public:
    using Machine = StateMachine<detail::AutoBaudContext, CanDeviceEvent>;

    // Uses the bus registered for the identity with its current timing, or creates and
    // registers one from the timing in force on the channel, else from the first
    // candidate; fails with "timings list cannot be empty"
    // when there is no bus and no candidate. Then creates the device, the runtimes and
    // the machine, and starts detection.
    static ost::Result<std::shared_ptr<AutoBaudDevice>> create(AutoBaudSettings settings);

    AutoBaudDevice(PrivateTag, std::shared_ptr<Machine> machine, std::shared_ptr<CanDevice> device);
    AutoBaudDevice(const AutoBaudDevice&) = delete;
    AutoBaudDevice& operator=(const AutoBaudDevice&) = delete;
    // Ends detection: no more device events, both timers stopped, the notifier cleared
    // (subscribers receive Closed), then the device let go (it lives on while its other
    // users hold it). Released from inside one of its own notifications, the timers are
    // stopped and joined by a short-lived helper thread, which lets go of the device last.
    ~AutoBaudDevice();

    Notifier<DeviceEvent>& notifier() const;
    const std::shared_ptr<CanDevice>& device() const { return device_; }
    const AutoBaudSettings& settings() const;
    // "setting_up", "waiting_for_can", "looking_for_traffic", "reconfiguring", "up" or
    // "fail_timeout".
    std::string state_name() const;
    const std::string& name() const;
    // Whether the channel was in use at a known timing when the device was created, so that
    // it joins that timing (and is up as soon as its device is open) instead of listening.
    bool joins_rate_in_force() const;

private:
    std::shared_ptr<Machine> machine_;
    std::shared_ptr<CanDevice> device_;
};

}  // namespace ostbus
