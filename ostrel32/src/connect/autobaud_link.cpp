#include "connect/autobaud_link.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exports/result_codes.hpp"
#include "ostbus/network_system/autobaud_device.hpp"
#include "ostbus32/ostbus32.h"

namespace ostrel32 {

namespace {

// How long a connect waits for the device on a channel whose timing is known.
constexpr auto known_rate_limit = std::chrono::seconds(3);

// Whether the detection has ended, for the connect that waits for it.
class Outcome {
public:
    void tell() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }
    void wait(std::chrono::nanoseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

ostbus::BusConfig candidate(double bit_rate, double sample_point) {
    return ostbus::BusConfig::classic(ostbus::BusTiming{bit_rate, sample_point, 0.001, 0.001});
}

}  // namespace

ost::Result<AutoBaudLink> create_autobaud_device(const ostbus::ChannelIdentity& identity,
                                                 std::int32_t different_rate_code,
                                                 std::function<void(ostbus::EventKind)> on_event) {
    ostbus::AutoBaudSettings settings;
    settings.candidates = {candidate(250000, 0.875), candidate(500000, 0.875), candidate(1000000, 0.75),
                           candidate(125000, 0.875)};
    settings.candidate_time = std::chrono::milliseconds(133);
    settings.timeout = std::nullopt;
    settings.probe = std::nullopt;
    settings.identity = identity;
    auto created = ostbus::AutoBaudDevice::create(std::move(settings));
    if (!created) {
        const std::int32_t answer =
            created.error().code == obERR_PARAM ? different_rate_code : code::hardware_not_responding;
        return ost::fail(answer, "Failed to create autobaud device");
    }
    std::shared_ptr<ostbus::AutoBaudDevice> detection = std::move(*created);
    AutoBaudLink link;
    link.device = detection->device();
    auto handler = std::make_shared<std::function<void(ostbus::EventKind)>>(std::move(on_event));
    auto outcome = std::make_shared<Outcome>();
    link.subscription = ostbus::subscribe_fn(
        detection->notifier(), [handler, outcome](const ostbus::DeviceEvent& event, std::uint32_t) {
            (*handler)(event.kind());
            if (event.kind() == ostbus::EventKind::Up || event.kind() == ostbus::EventKind::AutoBaudFailed) {
                outcome->tell();
            }
        });
    // A detection that ended before the subscription: its outcome was published unheard.
    const std::string state = detection->state_name();
    if (state == "up") (*handler)(ostbus::EventKind::Up);
    if (state == "fail_timeout") (*handler)(ostbus::EventKind::AutoBaudFailed);
    // On a channel in use at a known timing the detection ends as soon as the device is
    // open: the connect waits for that, as a connect at a fixed rate does, so that the
    // client reads and sends from the start.
    if (detection->joins_rate_in_force() && state != "up" && state != "fail_timeout") {
        outcome->wait(known_rate_limit);
    }
    link.detection = std::move(detection);
    return link;
}

}  // namespace ostrel32
