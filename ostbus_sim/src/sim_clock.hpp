#pragma once
// The simulator's monotonic clock in nanoseconds: deadlines, wire timing and the pump.

#include <cstdint>

#include "platform/clock.hpp"

namespace ostbus_sim {

inline std::int64_t now_ns() { return platform::monotonic_now().count(); }

}  // namespace ostbus_sim
