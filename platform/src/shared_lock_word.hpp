#pragma once
// The shared part of a SharedLock, at the start of its named mapping (zero-filled when
// created: free, nobody sleeping).

#include <atomic>
#include <cstdint>

#include "platform/named.hpp"

namespace platform {

struct SharedLock::Word {
    std::atomic<std::uint32_t> owner;     // process id of the holder, 0 when free
    std::atomic<std::uint32_t> sleepers;  // lockers sleeping, or about to, on the wake object
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
constexpr std::size_t shared_lock_mapping_size = 64;
static_assert(sizeof(SharedLock::Word) <= shared_lock_mapping_size);

}  // namespace platform
