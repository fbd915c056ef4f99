/*
 * Implements the mutexes and the condition variable on the slim reader/writer locks and condition
 * variables of Windows. Each method hands its object's state_ to the matching system call, so no
 * handle is opened or closed here. These locks keep no count per thread: a thread that calls
 * lock() again on a lock it holds blocks itself.
 */
#include <windows.h>

#include "platform/mutex.hpp"

namespace platform {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void Mutex::lock() { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

bool Mutex::try_lock() { return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)) != 0; }

void Mutex::unlock() { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

void SharedMutex::lock() { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

bool SharedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)) != 0; }

void SharedMutex::unlock() { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

void SharedMutex::lock_shared() { ::AcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&state_)); }

bool SharedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(reinterpret_cast<PSRWLOCK>(&state_)) != 0; }

void SharedMutex::unlock_shared() { ::ReleaseSRWLockShared(reinterpret_cast<PSRWLOCK>(&state_)); }

void ConditionVariable::notify_one() noexcept { ::WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&state_)); }

void ConditionVariable::notify_all() noexcept {
    ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&state_));
}

// The caller must hold the mutex exclusively. The outcome of the wait is dropped, so the caller
// has to test its condition again afterwards.
void ConditionVariable::sleep(Mutex& mutex, std::uint32_t ms) {
    // Returns with the lock taken again, whether woken, timed out or woken spuriously.
    ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&state_),
                                reinterpret_cast<PSRWLOCK>(&mutex.state_), ms, 0);
}

}  // namespace platform
