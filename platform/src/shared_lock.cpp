// Taking and releasing a SharedLock; the sleeping and waking are the system's
// (win32/named.cpp, posix/named.cpp).
#include <thread>

#include "platform/system.hpp"
#include "shared_lock_word.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform {
namespace {

// A holder keeps the lock for a few microseconds at most: a short spin usually finds it
// free without sleeping.
constexpr int spin_tries = 200;
// How long a sleeper waits before it looks whether the holder's process still lives.
constexpr std::uint32_t owner_check_ms = 100;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

ost::Result<NamedMutex::Acquired> SharedLock::lock() {
    Word& w = word();
    const std::uint32_t self = current_process_id();
    for (int i = 0; i < spin_tries; ++i) {
        std::uint32_t free = 0;
        if (w.owner.load(std::memory_order_relaxed) == 0 &&
            w.owner.compare_exchange_strong(free, self, std::memory_order_acquire)) {
            return NamedMutex::Acquired::Normally;
        }
        relax();
    }
    // Counted as a sleeper before looking again: an unlock that frees the word after this
    // look sees the count and wakes a sleeper (both sequentially consistent).
    w.sleepers.fetch_add(1);
    for (;;) {
        std::uint32_t owner = w.owner.load();
        if (owner == 0) {
            if (w.owner.compare_exchange_strong(owner, self)) {
                w.sleepers.fetch_sub(1);
                return NamedMutex::Acquired::Normally;
            }
            continue;
        }
        sleep_while_owned(owner, owner_check_ms);
        if (w.owner.load() == owner && owner != self && !process_alive(owner)) {
            std::uint32_t dead = owner;
            if (w.owner.compare_exchange_strong(dead, self)) {
                w.sleepers.fetch_sub(1);
                return NamedMutex::Acquired::FromDeadOwner;
            }
        }
    }
}

void SharedLock::unlock() {
    Word& w = word();
    w.owner.store(0);
    if (w.sleepers.load() != 0) wake_one_sleeper();
}

}  // namespace platform
