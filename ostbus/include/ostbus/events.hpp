#pragma once
// The events devices publish and their machines receive.

#include <memory>
#include <vector>

#include "ostbus/bus_config.hpp"
#include "ostbus/can_message.hpp"
#include "ostbus/state_machine/event_kind.hpp"

namespace ostbus {

// A batch of received frames, shared by every subscriber that gets it.
using Frames = std::shared_ptr<const std::vector<CanMessage>>;

// Published by a CanDevice; kind Payload carries a batch of frames.
class CanDeviceEvent {
public:
    CanDeviceEvent(EventKind kind) : kind_(kind) {}  // NOLINT: kinds convert to events
    static CanDeviceEvent frames(std::vector<CanMessage> batch);
    static CanDeviceEvent frames(Frames batch);

    EventKind kind() const { return kind_; }
    // The frames of a Payload event; an empty list for other kinds.
    const std::vector<CanMessage>& frames() const;
    const Frames& shared_frames() const { return frames_; }

    // Kinds equal and, for Payload, batches of the same length whose frames are equal
    // pairwise in identifier, data, length code and flags.
    friend bool operator==(const CanDeviceEvent& a, const CanDeviceEvent& b);

private:
    EventKind kind_;
    Frames frames_;
};

// Received by a CanDevice machine, published by BusDevice and AutoBaudDevice; kind
// Payload carries a BusConfig.
class DeviceEvent {
public:
    DeviceEvent(EventKind kind) : kind_(kind) {}  // NOLINT: kinds convert to events
    static DeviceEvent payload(BusConfig config);

    EventKind kind() const { return kind_; }
    const std::optional<BusConfig>& config() const { return config_; }

    // Events of one kind are equal.
    friend bool operator==(const DeviceEvent& a, const DeviceEvent& b) { return a.kind_ == b.kind_; }

private:
    EventKind kind_;
    std::optional<BusConfig> config_;
};

// The one-byte inputs of a BusDevice machine: Entry, Exit, Timer, Down (go down), Up (go up).
class BusEvent {
public:
    BusEvent(EventKind kind) : kind_(kind) {}  // NOLINT: kinds convert to events
    EventKind kind() const { return kind_; }
    friend bool operator==(BusEvent, BusEvent) = default;

private:
    EventKind kind_;
};

static_assert(MachineEvent<CanDeviceEvent>);
static_assert(MachineEvent<DeviceEvent>);
static_assert(MachineEvent<BusEvent>);
static_assert(sizeof(BusEvent) == 1);

}  // namespace ostbus
