#pragma once
// A small event set for the run-time tests: a kind and, optionally, some data that takes
// part in equality (as the frames of a device's data events do).

#include <vector>

#include "ostbus/state_machine/event_kind.hpp"

namespace ostbus_test {

struct TestEvent {
    ostbus::EventKind k = ostbus::EventKind::Entry;
    std::vector<int> data;

    TestEvent(ostbus::EventKind kind, std::vector<int> payload = {}) : k(kind), data(std::move(payload)) {}
    ostbus::EventKind kind() const { return k; }
    friend bool operator==(const TestEvent&, const TestEvent&) = default;
};

static_assert(ostbus::MachineEvent<TestEvent>);

}  // namespace ostbus_test
