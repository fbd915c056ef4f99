#pragma once
// The kinds shared by every event set of the CAN network system (the events a
// CanDevice publishes, the events its own machine receives, the bus device's inputs).
// The numbers are fixed; the gaps are kinds that are never sent.

#include <concepts>
#include <cstdint>
#include <string_view>

namespace ostbus {

enum class EventKind : std::uint8_t {
    Entry = 0,            // delivered to a state when it is entered
    Exit = 1,             // delivered to a state when it is left
    Timer = 2,            // a runtime's timer expired; the tag tells which runtime
    Reconfigure = 3,      // settings changed
    Down = 4,             // the device left up (configured, busy)
    Missing = 6,          // the channel was not found
    Misconfigured = 8,    // opening failed for another reason
    Up = 9,               // on the bus (automatic bit rate: bit rate found)
    Payload = 13,         // data: a batch of frames, or a bus configuration
    AutoBaudFailed = 16,  // bit-rate detection gave up
    Busy = 17,            // the channel or the bus is in use elsewhere
    Closed = 18,          // the publisher removed all subscribers
    Configured = 19,      // the channel accepts its settings and is not on the bus
};

// The kind's name as written in this file ("Entry", "Payload", ...); "Unknown" for a
// number that is not in the list.
constexpr std::string_view event_kind_name(EventKind kind) {
    switch (kind) {
        case EventKind::Entry: return "Entry";
        case EventKind::Exit: return "Exit";
        case EventKind::Timer: return "Timer";
        case EventKind::Reconfigure: return "Reconfigure";
        case EventKind::Down: return "Down";
        case EventKind::Missing: return "Missing";
        case EventKind::Misconfigured: return "Misconfigured";
        case EventKind::Up: return "Up";
        case EventKind::Payload: return "Payload";
        case EventKind::AutoBaudFailed: return "AutoBaudFailed";
        case EventKind::Busy: return "Busy";
        case EventKind::Closed: return "Closed";
        case EventKind::Configured: return "Configured";
    }
    return "Unknown";
}

// How the run time sees an event type: it reads an event's kind and makes the events
// that carry no data (Entry and Exit for every machine, Closed for every notifier).
// By default an event exposes `kind()` and is constructible from an EventKind;
// specialise for a type that does it otherwise.
template <typename E>
struct EventTraits {
    static EventKind kind(const E& event) { return event.kind(); }
    static E make(EventKind kind) { return E(kind); }
};

// A bare EventKind is itself an event set (inputs that carry no data).
template <>
struct EventTraits<EventKind> {
    static EventKind kind(EventKind event) { return event; }
    static EventKind make(EventKind kind) { return kind; }
};

// An event set the machines, notifiers and runtime threads can be driven with.
template <typename E>
concept MachineEvent = std::copy_constructible<E> && requires(const E& event, EventKind kind) {
    { EventTraits<E>::kind(event) } -> std::same_as<EventKind>;
    { EventTraits<E>::make(kind) } -> std::same_as<E>;
};

template <MachineEvent E>
EventKind kind_of(const E& event) {
    return EventTraits<E>::kind(event);
}

template <MachineEvent E>
E make_event(EventKind kind) {
    return EventTraits<E>::make(kind);
}

static_assert(MachineEvent<EventKind>);

}  // namespace ostbus
