// Parts of the platform layer that are the same on every system.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named.hpp"
#include "platform/system.hpp"
#include "platform/atomics.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"

namespace platform {

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

OwnedHandle::~OwnedHandle() { reset(); }

NativeHandle OwnedHandle::release() {
    const NativeHandle handle = handle_;
    handle_ = invalid_handle;
    return handle;
}

void OwnedHandle::reset(NativeHandle handle) {
    if (handle_ != invalid_handle) close_native_handle(handle_);
    handle_ = handle;
}

std::uint64_t current_process_identity() {
    // Kept with the id it was read for, so a child forked from this process reads its own.
    static std::atomic<std::uint64_t> known{0};
    const std::uint32_t pid = current_process_id();
    std::uint64_t state = known.load(std::memory_order_relaxed);
    if (static_cast<std::uint32_t>(state) != pid) {
        state = (static_cast<std::uint64_t>(process_start_stamp(pid)) << 32) | pid;
        known.store(state, std::memory_order_relaxed);
    }
    return state;
}

std::uint32_t current_process_start_stamp() { return static_cast<std::uint32_t>(current_process_identity() >> 32); }

bool recorded_owner_ended(std::uint32_t owner, std::uint32_t owner_start_stamp) {
    if (owner == 0) return false;
    if (owner == current_process_id()) {
        // This process's id: its own entry, unless the stamp is another process's. A stamp
        // that could not be read (0) tells nothing.
        const std::uint32_t own_stamp = current_process_start_stamp();
        return owner_start_stamp != 0 && own_stamp != 0 && owner_start_stamp != own_stamp;
    }
    return !process_alive(owner, owner_start_stamp);
}

namespace {
std::atomic<StorePauseHook> store_pause_hook{nullptr};
}  // namespace

void set_store_pause_hook(StorePauseHook hook) { store_pause_hook.store(hook); }

void store_pause_point(const char* point) {
    if (const StorePauseHook hook = store_pause_hook.load(std::memory_order_relaxed)) hook(point);
}

namespace {
// Plain bytes: thread-local objects with destructors are not safe at thread exit on every
// toolchain we build with (mingw under wine frees them from a torn-down thread).
thread_local char t_thread_name[256];
thread_local std::size_t t_thread_name_length = 0;
}  // namespace

void detail::remember_thread_name(std::string_view name) {
    t_thread_name_length = std::min(name.size(), sizeof t_thread_name);
    std::memcpy(t_thread_name, name.data(), t_thread_name_length);
}

std::string_view current_thread_name() { return std::string_view(t_thread_name, t_thread_name_length); }

ost::Result<std::thread> start_thread(std::string name, std::function<void()> body, ThreadPriority priority) {
    try {
        return std::thread([name = std::move(name), body = std::move(body), priority]() mutable {
            set_current_thread_name(name);
            if (priority == ThreadPriority::Highest) raise_current_thread_priority();
            body();
        });
    } catch (const std::exception& e) {
        return ost::fail(-1, std::string("failed to start thread: ") + e.what());
    }
}

LibraryThread& LibraryThread::operator=(LibraryThread&& other) noexcept {
    if (this != &other) {
        let_go();
#ifndef _WIN32
        thread_ = std::move(other.thread_);
#endif
    }
    return *this;
}

#ifndef _WIN32
ost::Result<LibraryThread> LibraryThread::start(std::string name, std::function<void()> body) {
    auto thread = start_thread(std::move(name), std::move(body));
    if (!thread) return ost::fail(thread.error());
    return LibraryThread(std::move(*thread));
}

void LibraryThread::let_go() {
    if (thread_.joinable()) thread_.join();
}
#endif

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        native_ = other.native_;
        other.native_ = nullptr;
    }
    return *this;
}

std::string object_name(std::string_view name) {
    std::string result = environment("OSTREL_OBJECT_PREFIX").value_or(std::string());
    result.append(name);
    return result;
}

std::string shared_library_file_name(std::string_view name) {
#ifdef _WIN32
    return std::string(name) + ".dll";
#else
    return "lib" + std::string(name) + ".so";
#endif
}

}  // namespace platform
