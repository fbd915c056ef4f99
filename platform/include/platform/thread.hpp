#pragma once
// Named threads with an optional raised priority.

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
