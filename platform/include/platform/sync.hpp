#pragma once
// Auto-reset events, waitable timers and a wait on any of several objects.
// On POSIX an event is an eventfd and a timer a timerfd; waiting consumes the
// signal of the object that woke the waiter, as with Windows auto-reset objects.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform {

// Owns one native handle and closes it when released.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(NativeHandle handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    ~OwnedHandle();

    NativeHandle get() const { return handle_; }
    bool valid() const { return handle_ != invalid_handle; }
    NativeHandle release();
    void reset(NativeHandle handle = invalid_handle);

private:
    NativeHandle handle_ = invalid_handle;
};

// An auto-reset event, created not signalled.
class Event {
public:
    static ost::Result<Event> create();

    // Signals the event; a waiter (or the next one) wakes and resets it.
    bool set();
    NativeHandle handle() const { return handle_.get(); }

private:
    OwnedHandle handle_;
};

// A waitable timer (auto-reset); high-resolution where the system offers one.
class WaitableTimer {
public:
    static ost::Result<WaitableTimer> create();

    // Fires after `due` (100-nanosecond units, 0 or more); 0 fires at once.
    bool set_relative(std::int64_t due_100ns);
    // Disarms the timer; a fired but not yet consumed signal is dropped too.
    bool cancel();
    NativeHandle handle() const { return handle_.get(); }

private:
    OwnedHandle handle_;
};

struct WaitResult {
    enum class Kind { Signalled, Timeout, Failed };
    Kind kind;
    std::size_t index = 0;  // which object, when signalled (the first in order if several)

    bool signalled() const { return kind == Kind::Signalled; }
};

// Waits until one of the objects is signalled, or the limit passes (none: no limit).
// The signal of the object that is reported is consumed.
WaitResult wait_any(std::span<const NativeHandle> handles,
                    std::optional<std::chrono::nanoseconds> limit = std::nullopt);
inline WaitResult wait_one(NativeHandle handle,
                           std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    return wait_any(std::span<const NativeHandle>(&handle, 1), limit);
}

}  // namespace platform
