// Taking and releasing a SharedLock; the sleeping and waking are the system's
// (win32/named.cpp, posix/named.cpp).
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mutex.hpp"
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

// The turns of this process's threads at one lock: a thread takes the word only in its
// turn, so at most one thread of the process holds the word or waits for it, and the turn
// ends with the unlock (on whichever thread that comes).
class SharedLock::Turns {
public:
    void take() {
        std::unique_lock guard(lock_);
        if (taken_) {
            ++waiting_;
            changed_.wait(guard, [this] { return !taken_; });
            --waiting_;
        }
        taken_ = true;
    }

    void end() {
        bool wake = false;
        {
            std::lock_guard guard(lock_);
            taken_ = false;
            wake = waiting_ > 0;
        }
        if (wake) changed_.notify_one();
    }

    bool others_waiting() {
        std::lock_guard guard(lock_);
        return waiting_ > 0;
    }

private:
    Mutex lock_;
    ConditionVariable changed_;
    bool taken_ = false;
    int waiting_ = 0;
};

namespace {

// The turns of every lock of this process that some object still names, by the lock's
// system name: objects that map the same lock share them.
std::shared_ptr<SharedLock::Turns> turns_of(const std::string& lock_name) {
    struct Known {
        Mutex lock;
        std::map<std::string, std::weak_ptr<SharedLock::Turns>> turns;
    };
    // Never destroyed: objects that live on into the end of the process still find it.
    static Known* const known = new Known;
    std::lock_guard guard(known->lock);
    std::erase_if(known->turns, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<SharedLock::Turns>& entry = known->turns[lock_name];
    if (auto shared = entry.lock()) return shared;
    auto created = std::make_shared<SharedLock::Turns>();
    entry = created;
    return created;
}

}  // namespace

SharedLock::SharedLock(NamedMapping mapping, std::string_view name)
    : mapping_(std::move(mapping)), turns_(turns_of(object_name(name))) {}

ost::Result<NamedMutex::Acquired> SharedLock::lock() {
    turns_->take();
    return take_word();
}

NamedMutex::Acquired SharedLock::take_word() {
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
        if ((seen & ~sleepers_mark) == self) {
            // This process's id and stamp while it is this thread's turn: no thread of this
            // process holds the lock, so an ended process that had the same id and stamp
            // does. Taken over.
            if (w.state.compare_exchange_strong(seen, self | sleepers_mark)) {
                return NamedMutex::Acquired::FromDeadOwner;
            }
            continue;
        }
        if ((seen & sleepers_mark) == 0) {
            if (!w.state.compare_exchange_strong(seen, seen | sleepers_mark)) continue;
            seen |= sleepers_mark;
        }
        sleep_while_owned(static_cast<std::uint32_t>(seen), owner_check_ms);
        // A holder with this process's id but another stamp is an earlier process given
        // the same id, which has ended: taken over, as is one whose process has ended.
        if (w.state.load() != seen) continue;
        if (process_alive(holder_pid(seen), holder_stamp(seen))) continue;
        if (w.state.compare_exchange_strong(seen, self | sleepers_mark)) return NamedMutex::Acquired::FromDeadOwner;
    }
}

void SharedLock::unlock() {
    if ((word().state.exchange(0) & sleepers_mark) != 0) wake_one_sleeper();
    turns_->end();
}

bool SharedLock::sleepers_waiting() const {
    return (word().state.load() & sleepers_mark) != 0 || turns_->others_waiting();
}

}  // namespace platform
