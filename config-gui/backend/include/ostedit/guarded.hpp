#pragma once
// A value behind its own mutual-exclusion lock. When a holder leaves by an exception the
// lock is marked broken: the value may be half changed, so every later attempt to take
// the lock fails, for good.

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/result.hpp"

namespace ostedit {

// The text of a failed attempt on a broken lock.
inline constexpr const char* broken_lock_text = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
public:
    // Access to the value while the lock is held; releasing it (or leaving its scope)
    // unlocks. Leaving by an exception breaks the lock.
    class Access {
    public:
        Access(Access&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Access& operator=(Access&&) = delete;
        Access(const Access&) = delete;
        ~Access() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        void release() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

    private:
        friend class Guarded;
        explicit Access(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        int exceptions_;
    };

    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the lock, waiting for the holder; fails with broken_lock_text on a broken lock.
    ost::Result<Access> lock() {
        mutex_.lock();
        if (broken_) {
            mutex_.unlock();
            return ost::fail(-1, broken_lock_text);
        }
        return Access(this);
    }

private:
    std::mutex mutex_;
    bool broken_ = false;  // guarded by mutex_
    T value_;
};

}  // namespace ostedit
