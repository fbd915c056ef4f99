#pragma once
// Named threads with an optional raised priority.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/result.hpp"

namespace platform {

enum class ThreadPriority { Normal, Highest };

// Starts `body` on a new thread called `name` (cut to the OS limit where there is one;
// current_thread_name() keeps the full name). With Highest the thread raises its own
// priority first (THREAD_PRIORITY_HIGHEST on Windows; ignored where the OS refuses).
ost::Result<std::thread> start_thread(std::string name, std::function<void()> body,
                                      ThreadPriority priority = ThreadPriority::Normal);

// A thread started with a stack of a chosen size, which std::thread cannot be given. Its
// owner joins it; a thread still running when its Thread goes is joined then.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept : native_(other.native_) { other.native_ = nullptr; }
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }

    bool joinable() const { return native_ != nullptr; }
    // Waits for the thread to end; does nothing when it was joined already.
    void join();

private:
    friend ost::Result<Thread> start_thread(std::string name, std::size_t stack_size, std::function<void()> body);
    explicit Thread(void* native) : native_(native) {}
    void* native_ = nullptr;  // owned: the system's thread, freed by join()
};

// Starts `body` on a new thread called `name` with a stack of `stack_size` bytes.
ost::Result<Thread> start_thread(std::string name, std::size_t stack_size, std::function<void()> body);

// Names the calling thread and records the full name for logs.
void set_current_thread_name(std::string_view name);
// The full name given to this thread (cut to 255 bytes), or "" when none was given.
std::string_view current_thread_name();

namespace detail {
void remember_thread_name(std::string_view name);
}
// Raises the calling thread's priority; false when the OS refuses.
bool raise_current_thread_priority();

}  // namespace platform
