#pragma once
// Named objects shared by the processes of one session: memory mappings and mutexes.
// Their lifetime is that of Windows named objects: an object disappears when its last
// holder (in any process) closes it, and the next opener creates it afresh, zero-filled.
// Every name is prefixed with the value of OSTREL_OBJECT_PREFIX (empty by default) so
// that parallel test runs never share objects.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/sync.hpp"

namespace platform {

// The operating-system name for `name`: the prefix from the environment, then `name`.
std::string object_name(std::string_view name);

class NamedMapping {
public:
    // Opens the mapping `name` of `size` bytes, creating it zero-filled when no process
    // holds it. Fails when the name holds a NUL byte, the size is 0, or an existing
    // mapping is smaller than `size`.
    static ost::Result<NamedMapping> open_or_create(std::string_view name, std::size_t size);

    NamedMapping(NamedMapping&& other) noexcept;
    NamedMapping& operator=(NamedMapping&& other) noexcept;
    NamedMapping(const NamedMapping&) = delete;
    NamedMapping& operator=(const NamedMapping&) = delete;
    ~NamedMapping();

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool created() const { return created_; }

    // For the end of the process, while its threads may still use the object: when no
    // other process holds it, its name goes now, as with the last holder's close, and this
    // process keeps what it has mapped (it is nobody else's any more). While others hold
    // it, it stays, and their last close removes it. Windows removes the names of a
    // process's objects with the process itself: nothing to do there.
    void release_name_at_process_end();

private:
    NamedMapping() = default;
    void close();

    void* data_ = nullptr;
    std::size_t size_ = 0;
    bool created_ = false;
#ifdef _WIN32
    void* mapping_ = nullptr;
#else
    int fd_ = -1;
    std::string os_name_;
    std::size_t mapped_size_ = 0;
#endif
};

// A mutex shared by name between processes. A mutex whose owner ended while holding it
// is taken over by the next locker, which is told so.
class NamedMutex {
public:
    static ost::Result<NamedMutex> open(std::string_view name);

    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    enum class Acquired { Normally, FromDeadOwner };
    // Waits without limit. Fails only when the operating system refuses.
    ost::Result<Acquired> lock();
    // Releases a mutex held by this thread; false when the system refuses.
    bool unlock();

    // As NamedMapping::release_name_at_process_end.
    void release_name_at_process_end();

private:
    NamedMutex() = default;
    void close();

#ifdef _WIN32
    void* handle_ = nullptr;
#else
    struct Shared;
    Shared* shared_ = nullptr;
    int fd_ = -1;
    std::string os_name_;
#endif
};

// A lock shared by name between processes for short critical sections, cheaper than a
// NamedMutex where taking a kernel object costs a system call (or, under wine, a round
// trip to its server): a word in a small named mapping holds the owner's process id, so
// an uncontended lock and unlock are one atomic operation each. A locker that finds it
// held spins briefly, then sleeps on a wake object (a named event on Windows, a futex on
// the word on POSIX) that an unlock signals only while somebody sleeps. A lock whose
// owner process ended while holding it is taken over by the next locker, which is told
// so. Not recursive: the owner must not lock it again. The threads of one process take
// turns among themselves first, whichever object of the name each uses, so the process
// knows whether one of its threads holds the lock: a word naming this process while none
// does was left by an ended process that had the same id and start stamp (a process-id
// namespace may give a new process the id of one that just ended), and is taken over.
// (Each copy of this code in a process keeps its own turns: one lock is to be used by
// one copy in a process.)
class SharedLock {
public:
    static ost::Result<SharedLock> open(std::string_view name);

    SharedLock(SharedLock&& other) noexcept = default;
    SharedLock& operator=(SharedLock&& other) noexcept = default;
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
    ~SharedLock() = default;

    // Waits without limit. Fails only when the operating system refuses.
    ost::Result<NamedMutex::Acquired> lock();
    // Releases the lock held by this process.
    void unlock();
    // Whether an unlock now would wake a sleeping locker: the cost an uncontended lock
    // avoids, for tests and diagnostics.
    bool sleepers_waiting() const;

    struct Word;
    class Turns;

private:
    SharedLock(NamedMapping mapping, std::string_view name);
    // Takes the word in this thread's turn.
    NamedMutex::Acquired take_word();
    Word& word() const { return *static_cast<Word*>(mapping_.data()); }
    // Sleeps until the low half of the word may have changed from `owner`, or about
    // `limit_ms` passed.
    void sleep_while_owned(std::uint32_t owner, std::uint32_t limit_ms);
    void wake_one_sleeper();

    NamedMapping mapping_;
    std::shared_ptr<Turns> turns_;  // shared by every object of this name in the process
#ifdef _WIN32
    OwnedHandle wake_;  // the named auto-reset event the sleepers wait on
#endif
};

// Holds a NamedMutex or a SharedLock for its lifetime and tells how it was acquired.
template <typename Lockable>
class HeldLock {
public:
    HeldLock(Lockable& lockable, NamedMutex::Acquired how) : lockable_(&lockable), how_(how) {}
    HeldLock(HeldLock&& other) noexcept : lockable_(other.lockable_), how_(other.how_) { other.lockable_ = nullptr; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    HeldLock& operator=(HeldLock&&) = delete;
    ~HeldLock() { if (lockable_ != nullptr) lockable_->unlock(); }

    NamedMutex::Acquired how() const { return how_; }

private:
    Lockable* lockable_;
    NamedMutex::Acquired how_;
};

using NamedMutexLock = HeldLock<NamedMutex>;
using SharedLockGuard = HeldLock<SharedLock>;

// Locks `lockable` (a NamedMutex or a SharedLock) and returns the guard.
template <typename Lockable>
    requires std::same_as<Lockable, NamedMutex> || std::same_as<Lockable, SharedLock>
ost::Result<HeldLock<Lockable>> lock(Lockable& lockable) {
    auto acquired = lockable.lock();
    if (!acquired) return ost::fail(std::move(acquired).error());
    return HeldLock<Lockable>(lockable, *acquired);
}

}  // namespace platform
