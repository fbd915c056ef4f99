#pragma once
// Settings of the J1939 C interface that tests change.

#include <cstddef>
#include <cstdint>

namespace ostj1939lib {

// How many events the channels opened from now on keep queued at most; 0 restores the
// interface's own bound.
void set_event_bound_for_testing(std::size_t bound);

// How many events the channel `handle`, read with j1939_read, dropped since its last loss
// report went into its queue (0 for a channel that is not read that way).
std::uint64_t events_dropped_for_testing(std::int32_t handle);

}  // namespace ostj1939lib
