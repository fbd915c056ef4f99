#pragma once
// Settings of the J1939 C interface that tests change.

#include <cstddef>

namespace ostj1939lib {

// How many events the channels opened from now on keep queued at most; 0 restores the
// interface's own bound.
void set_event_bound_for_testing(std::size_t bound);

}  // namespace ostj1939lib
