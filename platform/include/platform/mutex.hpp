#pragma once
// A mutex and a condition variable for the threads of one process, with the interface of
// std::mutex and std::condition_variable. On POSIX they are the standard ones. On Windows
// they are the system's slim reader/writer lock and condition variable: the standard ones
// of the toolchain's threads library sleep and wake through kernel events and semaphores,
// a system call (under wine, a round trip to its server) on every contended lock and
// every wake-up, where these wait on an address in the process.
//
// SharedMutex, with the interface of std::shared_mutex, is on Windows the same slim lock
// taken shared or exclusive: the toolchain's std::shared_mutex creates kernel semaphores at
// its first use and, left with a trivial destructor, never closes them, so every one that
// was used and is gone leaves two handles in the process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace platform {

#ifdef _WIN32

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    friend class ConditionVariable;
    void* state_ = nullptr;  // an SRWLOCK, which is one pointer, zero when free
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void notify_one() noexcept;
    void notify_all() noexcept;

    void wait(std::unique_lock<Mutex>& lock) { sleep(*lock.mutex(), no_limit); }
    template <typename Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }

    template <typename Clock, typename Duration>
    std::cv_status wait_until(std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        const auto now = Clock::now();
        if (now >= deadline) return std::cv_status::timeout;
        sleep(*lock.mutex(), whole_ms(deadline - now));
        return Clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
    }
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        while (!ready()) {
            if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
        }
        return true;
    }

    template <typename Rep, typename Period>
    std::cv_status wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& wait) {
        return wait_until(lock, std::chrono::steady_clock::now() + clamp(wait));
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& wait, Predicate ready) {
        return wait_until(lock, std::chrono::steady_clock::now() + clamp(wait), std::move(ready));
    }

private:
    static constexpr std::uint32_t no_limit = 0xFFFFFFFF;  // INFINITE

    // Whole milliseconds, rounded up so that a wait never ends before its deadline.
    template <typename Rep, typename Period>
    static std::uint32_t whole_ms(const std::chrono::duration<Rep, Period>& left) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms >= static_cast<decltype(ms)>(no_limit) ? no_limit - 1 : static_cast<std::uint32_t>(ms);
    }
    // A wait so long that now plus it would leave the clock's range: about 100 years.
    template <typename Rep, typename Period>
    static std::chrono::steady_clock::duration clamp(const std::chrono::duration<Rep, Period>& wait) {
        constexpr auto longest = std::chrono::hours(24 * 365 * 100);
        if (wait > longest) return longest;
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
    }
    // Releases the mutex, sleeps until notified or `ms` passed, takes the mutex again.
    void sleep(Mutex& mutex, std::uint32_t ms);

    void* state_ = nullptr;  // a CONDITION_VARIABLE, which is one pointer, zero at first
};

class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    void* state_ = nullptr;  // an SRWLOCK
};

#else

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace platform
