/*
 * Builds and compares the events that carry data. Frame batches are held through a shared pointer
 * to a constant vector, so one batch can serve several events without copying frames.
 */
#include "ostbus/events.hpp"

namespace ostbus {
namespace {

const std::vector<CanMessage> no_frames;

}  // namespace

CanDeviceEvent CanDeviceEvent::frames(std::vector<CanMessage> batch) {
    return frames(std::make_shared<const std::vector<CanMessage>>(std::move(batch)));
}

CanDeviceEvent CanDeviceEvent::frames(Frames batch) {
    CanDeviceEvent event(EventKind::Payload);
    event.frames_ = std::move(batch);
    return event;
}

// An event without a batch yields the shared empty vector, so callers need no null check.
const std::vector<CanMessage>& CanDeviceEvent::frames() const { return frames_ ? *frames_ : no_frames; }

// Events other than Payload are equal by kind alone; batches compare frame by frame, in order and
// without timestamps.
bool operator==(const CanDeviceEvent& a, const CanDeviceEvent& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ != EventKind::Payload) return true;
    const auto& x = a.frames();
    const auto& y = b.frames();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_frame(x[i], y[i])) return false;
    }
    return true;
}

DeviceEvent DeviceEvent::payload(BusConfig config) {
    DeviceEvent event(EventKind::Payload);
    event.config_ = std::move(config);
    return event;
}

}  // namespace ostbus
