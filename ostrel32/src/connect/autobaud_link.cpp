#include "connect/autobaud_link.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostbus/network_system/autobaud_device.hpp"

namespace ostrel32 {

namespace {

ostbus::BusConfig candidate(double bit_rate, double sample_point) {
    return ostbus::BusConfig::classic(ostbus::BusTiming{bit_rate, sample_point, 0.001, 0.001});
}

}  // namespace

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
    auto handler = std::make_shared<std::function<void(ostbus::EventKind)>>(std::move(on_event));
    link.subscription = ostbus::subscribe_fn(
        detection->notifier(),
        [handler](const ostbus::DeviceEvent& event, std::uint32_t) { (*handler)(event.kind()); });
    // A detection that ended before the subscription: its outcome was published unheard.
    const std::string state = detection->state_name();
    if (state == "up") (*handler)(ostbus::EventKind::Up);
    if (state == "fail_timeout") (*handler)(ostbus::EventKind::AutoBaudFailed);
    link.detection = std::move(detection);
    return link;
}

}  // namespace ostrel32
