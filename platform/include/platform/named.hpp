#pragma once
// Named objects shared by the processes of one session: memory mappings and mutexes.
// Their lifetime is that of Windows named objects: an object disappears when its last
// holder (in any process) closes it, and the next opener creates it afresh, zero-filled.
// Every name is prefixed with the value of OSTREL_OBJECT_PREFIX (empty by default) so
// that parallel test runs never share objects.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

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

class NamedMutexLock;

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

// Holds a NamedMutex for its lifetime.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex& mutex, NamedMutex::Acquired how) : mutex_(&mutex), how_(how) {}
    NamedMutexLock(NamedMutexLock&& other) noexcept : mutex_(other.mutex_), how_(other.how_) { other.mutex_ = nullptr; }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(NamedMutexLock&&) = delete;
    ~NamedMutexLock() { if (mutex_ != nullptr) mutex_->unlock(); }

    NamedMutex::Acquired how() const { return how_; }

private:
    NamedMutex* mutex_;
    NamedMutex::Acquired how_;
};

// Locks `mutex` and returns the guard.
ost::Result<NamedMutexLock> lock(NamedMutex& mutex);

}  // namespace platform
