// Parts of the platform layer that are the same on every system.
#include <algorithm>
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

bool recorded_owner_ended(std::uint32_t owner) {
    return owner != 0 && owner != current_process_id() && !process_alive(owner);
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
