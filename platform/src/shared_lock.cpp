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

constexpr std::uint64_t sleepers_mark = 0x8000'0000u;
constexpr std::uint32_t pid_bits = 0x7FFF'FFFFu;

std::uint32_t holder_pid(std::uint64_t state) { return static_cast<std::uint32_t>(state) & pid_bits; }
std::uint32_t holder_stamp(std::uint64_t state) { return static_cast<std::uint32_t>(state >> 32); }

// This process as a holder: its id and its start stamp.
std::uint64_t self_state() { return current_process_identity(); }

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
    const std::uint64_t self = self_state();
    for (int i = 0; i < spin_tries; ++i) {
        std::uint64_t free = 0;
        if (w.state.load(std::memory_order_relaxed) == 0 &&
            w.state.compare_exchange_strong(free, self, std::memory_order_acquire)) {
            return NamedMutex::Acquired::Normally;
        }
        relax();
    }
    // From here on the word carries the sleepers' mark whenever this locker may sleep, so
    // the unlock that follows wakes one. The mark goes with every unlock and a woken locker
    // sets it again on taking the lock (others may still sleep): a sleeper that dies leaves
    // at most one wake without a taker, never a lasting cost.
    for (;;) {
        std::uint64_t seen = w.state.load();
        if (seen == 0) {
            if (w.state.compare_exchange_strong(seen, self | sleepers_mark)) return NamedMutex::Acquired::Normally;
            continue;
        }
        if ((seen & sleepers_mark) == 0) {
            if (!w.state.compare_exchange_strong(seen, seen | sleepers_mark)) continue;
            seen |= sleepers_mark;
        }
        sleep_while_owned(static_cast<std::uint32_t>(seen), owner_check_ms);
        // A holder with this process's id and stamp is another thread of it. With the id
        // alone it is an earlier process given the same id, which has ended: taken over.
        if (w.state.load() != seen || (seen & ~sleepers_mark) == self) continue;
        if (process_alive(holder_pid(seen), holder_stamp(seen))) continue;
        if (w.state.compare_exchange_strong(seen, self | sleepers_mark)) return NamedMutex::Acquired::FromDeadOwner;
    }
}

void SharedLock::unlock() {
    if ((word().state.exchange(0) & sleepers_mark) != 0) wake_one_sleeper();
}

bool SharedLock::sleepers_waiting() const { return (word().state.load() & sleepers_mark) != 0; }

}  // namespace platform
