#pragma once
// The shared part of a SharedLock, at the start of its named mapping (zero-filled when
// created: free, nobody sleeping).

#include <atomic>
#include <bit>
#include <cstdint>

#include "platform/named.hpp"

namespace platform {

struct SharedLock::Word {
    // The holder, 0 when free. The low half holds its process id, with the top bit set
    // while lockers may be asleep on the word (process ids stay below 2^31 on every
    // system we run on); the high half holds its start stamp, so that a later process
    // given the same id is not taken for the holder.
    std::atomic<std::uint64_t> state;

    // The low half, where sleepers wait for a change of the holder.
    std::uint32_t* low_half() { return reinterpret_cast<std::uint32_t*>(&state); }
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::endian::native == std::endian::little, "the low half of the word comes first");
constexpr std::size_t shared_lock_mapping_size = 64;
static_assert(sizeof(SharedLock::Word) <= shared_lock_mapping_size);

}  // namespace platform
