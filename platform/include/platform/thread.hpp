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

// A thread of a shared library that its owner may have to let go of inside the library's
// own unloading, where on Windows no thread can end while the owner waits for it (the
// unloading holds the loader lock, which an ending thread needs). There the thread holds a
// reference of the library from before it starts until its very last instruction, which
// gives the reference back as it ends the thread (FreeLibraryAndExitThread): the library
// stays mapped until the thread has left it, nobody waits for the thread, and its body
// keeps alive whatever it uses. On POSIX, where the unloading may wait, the owner waits
// for the thread to end when it lets go of it. Code linked into a program holds nothing.
// On Windows the thread's name is given to the system only: current_thread_name() answers
// "" there.
class LibraryThread {
public:
    // Starts `body` on a new thread called `name`.
    static ost::Result<LibraryThread> start(std::string name, std::function<void()> body);

    LibraryThread() = default;
    LibraryThread(LibraryThread&& other) noexcept = default;
    // Lets go of the thread held before.
    LibraryThread& operator=(LibraryThread&& other) noexcept;
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;
    ~LibraryThread() { let_go(); }

    // Lets go of the thread, whose body has been told to return: on POSIX waits until the
    // thread has ended, on Windows returns at once. Does nothing when none is held.
    void let_go();

private:
#ifndef _WIN32
    explicit LibraryThread(std::thread thread) : thread_(std::move(thread)) {}
    std::thread thread_;
#endif
};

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
