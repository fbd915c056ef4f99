/*
 * Gives processes shared memory, a mutex and a lock that they find by name. Each open call creates
 * the Windows object or joins the one already bearing the name, then returns an owning object, or
 * a failure with the system's error code and text. SharedLock pairs a named mapping with a named
 * event on which waiting threads sleep. Handles move between objects and are closed by the last
 * one to hold them.
 */
#include <windows.h>

#include <utility>

#include "platform/handle.hpp"
#include "platform/named.hpp"
#include "../shared_lock_word.hpp"

namespace platform {
namespace {

// The names reach Windows through c_str(), which would end at a NUL: "a\0b" would silently open
// the object meant for "a".
bool valid_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

}  // namespace

ost::Result<NamedMapping> NamedMapping::open_or_create(std::string_view name, std::size_t size) {
    if (size == 0) return ost::fail(-1, "a named mapping needs a size");
    if (!valid_name(name)) return ost::fail(-1, "a name must not contain NUL");
    const std::string os_name = object_name(name);
    const auto size64 = static_cast<std::uint64_t>(size);
    ::SetLastError(0);
    // INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a file on disk.
    // The size goes in as two halves: 0x180000000 becomes high 1 and low 0x80000000.
    HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                          static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64),
                                          os_name.c_str());
    // Read before any other call can change it: a valid handle with ERROR_ALREADY_EXISTS means
    // that the name was joined, not created. The error was set to 0 beforehand so that 0 reliably
    // means a new mapping.
    const DWORD err = ::GetLastError();
    if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE) {
        return ost::fail(static_cast<std::int32_t>(err), "CreateFileMappingA " + os_name + ": " + error_text(err));
    }
    if (err != 0 && err != ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mapping);
        return ost::fail(static_cast<std::int32_t>(err), "CreateFileMappingA " + os_name + ": " + error_text(err));
    }
    // An existing mapping keeps the size it was created with, so asking for a view larger than
    // that fails here.
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (view == nullptr) {
        const DWORD map_err = ::GetLastError();
        ::CloseHandle(mapping);
        return ost::fail(static_cast<std::int32_t>(map_err), "MapViewOfFile " + os_name + ": " + error_text(map_err));
    }
    NamedMapping result;
    result.mapping_ = mapping;
    result.data_ = view;
    result.size_ = size;
    result.created_ = err == 0;
    return result;
}

NamedMapping::NamedMapping(NamedMapping&& other) noexcept { *this = std::move(other); }

NamedMapping& NamedMapping::operator=(NamedMapping&& other) noexcept {
    if (this != &other) {
        // What this object holds is released before it takes over the other's view and handle; the
        // self check above keeps an object from closing its own.
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        created_ = other.created_;
        mapping_ = std::exchange(other.mapping_, nullptr);
    }
    return *this;
}

NamedMapping::~NamedMapping() { close(); }

void NamedMapping::close() {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
    if (mapping_ != nullptr) ::CloseHandle(mapping_);
    data_ = nullptr;
    mapping_ = nullptr;
}

// Windows removes a name with the last handle, which the end of the process closes.
void NamedMapping::release_name_at_process_end() {}

ost::Result<NamedMutex> NamedMutex::open(std::string_view name) {
    if (!valid_name(name)) return ost::fail(-1, "a name must not contain NUL");
    const std::string os_name = object_name(name);
    // FALSE leaves the mutex unowned even for its creator, so whoever opens it has to go through
    // lock().
    HANDLE handle = ::CreateMutexA(nullptr, FALSE, os_name.c_str());
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return ost::fail(static_cast<std::int32_t>(err), "CreateMutexA " + os_name + ": " + error_text(err));
    }
    NamedMutex result;
    result.handle_ = handle;
    return result;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
}

void NamedMutex::release_name_at_process_end() {}

ost::Result<NamedMutex::Acquired> NamedMutex::lock() {
    const DWORD rc = ::WaitForSingleObject(handle_, INFINITE);
    if (rc == WAIT_OBJECT_0) return Acquired::Normally;
    // The owning thread ended without unlocking. The caller does hold the mutex now and must
    // unlock it, but the data it guards may be half changed.
    if (rc == WAIT_ABANDONED) return Acquired::FromDeadOwner;
    const DWORD err = ::GetLastError();
    return ost::fail(static_cast<std::int32_t>(err), "WaitForSingleObject on a mutex: " + error_text(err));
}

// Only the thread that holds the mutex can release it; for another one this returns false.
bool NamedMutex::unlock() { return ::ReleaseMutex(handle_) != 0; }

}  // namespace platform

namespace platform {

ost::Result<SharedLock> SharedLock::open(std::string_view name) {
    auto mapping = NamedMapping::open_or_create(name, shared_lock_mapping_size);
    if (!mapping) return ost::fail(std::move(mapping).error());
    const std::string wake_name = object_name(std::string(name) + "_wake");
    // Auto-reset and not signalled at first, so one SetEvent lets a single sleeper through. If
    // this fails, the mapping opened above is closed by its own destructor.
    HANDLE wake = ::CreateEventA(nullptr, FALSE, FALSE, wake_name.c_str());
    if (wake == nullptr || wake == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return ost::fail(static_cast<std::int32_t>(err), "CreateEventA " + wake_name + ": " + error_text(err));
    }
    SharedLock result(std::move(*mapping), name);
    result.wake_.reset(wake);
    return result;
}

// Returns after a wake or after limit_ms without telling which, so the caller must look at the
// lock again.
void SharedLock::sleep_while_owned(std::uint32_t /*owner*/, std::uint32_t limit_ms) {
    // Auto-reset: a wake given before this wait starts is kept for it.
    ::WaitForSingleObject(wake_.get(), limit_ms);
}

void SharedLock::wake_one_sleeper() { ::SetEvent(wake_.get()); }

}  // namespace platform
