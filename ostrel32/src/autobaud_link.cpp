/*
 * Creates a device that finds the bit rate of a bus by itself, and passes the kind of each event
 * it reports to a callback. Whether the detecting device's header can be found at compile time
 * decides which of two definitions is built; the one without it fails on every call, so callers
 * need no conditional code of their own.
 */
#include "autobaud_link.hpp"

#include <chrono>
#include <utility>
#include <vector>

#if __has_include("ostbus/network_system/autobaud_device.hpp")
#include "ostbus/network_system/autobaud_device.hpp"
#define OSTREL32_HAS_AUTOBAUD 1
#endif

namespace ostrel32 {

#ifdef OSTREL32_HAS_AUTOBAUD

namespace {

// Candidates differ in bit rate and sample point alone; the last two timing values are the same
// for all.
ostbus::BusConfig candidate(double bit_rate, double sample_point) {
    return ostbus::BusConfig::classic(ostbus::BusTiming{bit_rate, sample_point, 0.001, 0.001});
}

}  // namespace

// on_event must hold a callable: an empty std::function throws when the first event arrives.
ost::Result<AutoBaudLink> create_autobaud_device(const ostbus::ChannelIdentity& identity,
                                                 std::function<void(ostbus::EventKind)> on_event) {
    ostbus::AutoBaudSettings settings;
    settings.candidates = {candidate(250000, 0.875), candidate(500000, 0.875), candidate(1000000, 0.75),
                           candidate(125000, 0.875)};
    settings.candidate_time = std::chrono::milliseconds(133);
    settings.timeout = std::nullopt;
    settings.probe = std::nullopt;
    settings.identity = identity;
    auto created = ostbus::AutoBaudDevice::create(std::move(settings));
    if (!created) return ost::fail(-1, "Failed to create AutoBaudDevice");
    std::shared_ptr<ostbus::AutoBaudDevice> detection = std::move(*created);
    AutoBaudLink link;
    link.device = detection->device();
    link.subscription = ostbus::subscribe_fn(
        detection->notifier(),
        [on_event = std::move(on_event)](const ostbus::DeviceEvent& event, std::uint32_t) { on_event(event.kind()); });
    // Moved last, because the device and the notifier above are still reached through this
    // pointer.
    link.detection = std::move(detection);
    return link;
}

#else

// The detecting device is not part of this build.
ost::Result<AutoBaudLink> create_autobaud_device(const ostbus::ChannelIdentity&,
                                                 std::function<void(ostbus::EventKind)>) {
    // Same code and text as a failed creation in the other build, so callers handle both alike.
    return ost::fail(-1, "Failed to create AutoBaudDevice");
}

#endif

}  // namespace ostrel32
