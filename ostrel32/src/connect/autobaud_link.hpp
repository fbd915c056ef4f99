#pragma once
// A client's automatic bit-rate detection: the detecting device's owner, the CAN device
// inside it that the client works through, and the client's subscription to the outcome.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ostbus/channel_identity.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "ostbus/state_machine/event_kind.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

struct AutoBaudLink {
    // The CAN device inside the detection; it goes on at the detected rate once the
    // detection has been released.
    std::shared_ptr<ostbus::CanDevice> device;
    // The detection itself; releasing the last reference ends it.
    std::shared_ptr<void> detection;
    // `on_event` of create_autobaud_device; released to stop the calls.
    ostbus::Subscription subscription;
};

// Starts listening on `identity` for the bit rate, trying 250000 (sample point 0.875),
// 500000 (0.875), 1000000 (0.75) and 125000 (0.875) bit/s for 133 ms each, without an
// overall time limit and without a probe frame. `on_event` receives the kinds the
// detection publishes (Up when found, AutoBaudFailed when it gave up, ...). A channel in
// use at a known timing is joined at that timing instead; then this waits (up to 3 s)
// until the device is open and the detection has ended; where this process's bus for the
// channel runs at another rate than the channel, the timing conflict answers
// `different_rate_code` (454 for CAN clients, 457 for J1939 clients).
// Any other failure: 142, "Failed to create autobaud device".
ost::Result<AutoBaudLink> create_autobaud_device(const ostbus::ChannelIdentity& identity,
                                                 std::int32_t different_rate_code,
                                                 std::function<void(ostbus::EventKind)> on_event);

}  // namespace ostrel32
