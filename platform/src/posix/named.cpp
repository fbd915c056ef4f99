// Named shared objects on POSIX: shared-memory objects whose lifetime follows Windows
// named objects. Every holder keeps a shared open-file-description lock on byte 1 of the
// object; opening and closing are serialised by an exclusive lock on byte 0. The last
// holder to close unlinks the object, and an object found without holders (its holders
// died) is treated as new and zero-filled. The kernel drops the locks of a process that
// dies, so dead holders never keep an object alive.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/named.hpp"
#include "../shared_lock_word.hpp"

namespace platform {
namespace {

constexpr off_t guard_byte = 0;
constexpr off_t holder_byte = 1;

bool ofd_lock(int fd, short type, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool has_other_holders(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = holder_byte;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // unsure: keep the object
    return lock.l_type != F_UNLCK;
}

std::string os_object_name(std::string_view name, std::string_view kind) {
    std::string result = "/";
    for (char c : object_name(name)) result.push_back(c == '/' ? '_' : c);
    result.append(kind);
    return result;
}

struct Opened {
    int fd = -1;
    void* data = nullptr;
    std::size_t size = 0;
    bool created = false;
};

template <typename Init>
ost::Result<Opened> open_shared(const std::string& os_name, std::size_t size, Init&& init) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = ::shm_open(os_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return ost::fail(static_cast<std::int32_t>(errno), "shm_open " + os_name + ": " + std::strerror(errno));
        if (!ofd_lock(fd, F_WRLCK, guard_byte, true)) {
            const int err = errno;
            ::close(fd);
            return ost::fail(err, "lock " + os_name + ": " + std::strerror(err));
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return ost::fail(err, "fstat " + os_name + ": " + std::strerror(err));
        }
        if (st.st_nlink == 0) {  // the last holder removed it after we opened it
            ::close(fd);
            continue;
        }
        Opened opened;
        opened.fd = fd;
        opened.size = size;
        opened.created = !has_other_holders(fd);
        if (opened.created) {
            if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
                const int err = errno;
                ::close(fd);
                return ost::fail(err, "ftruncate " + os_name + ": " + std::strerror(err));
            }
        } else if (static_cast<std::size_t>(st.st_size) < size) {
            ::close(fd);
            return ost::fail(-1, "shared object " + os_name + " is smaller than requested");
        }
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            return ost::fail(err, "mmap " + os_name + ": " + std::strerror(err));
        }
        opened.data = data;
        if (opened.created) init(data);
        ofd_lock(fd, F_RDLCK, holder_byte, true);
        ofd_lock(fd, F_UNLCK, guard_byte, false);
        return opened;
    }
    return ost::fail(-1, "shared object " + os_name + " keeps disappearing");
}

void close_shared(int fd, void* data, std::size_t size, const std::string& os_name) {
    if (fd < 0) return;
    ofd_lock(fd, F_WRLCK, guard_byte, true);
    if (data != nullptr) ::munmap(data, size);
    ofd_lock(fd, F_UNLCK, holder_byte, false);
    // No name left when it was released already (another object may bear it now).
    if (!os_name.empty() && !has_other_holders(fd)) ::shm_unlink(os_name.c_str());
    ::close(fd);  // drops the guard lock too
}

// Removes the name of the object when this holder is its only one, and then forgets the
// name; the descriptor, its locks and the view stay.
void release_name_if_sole_holder(int fd, std::string& os_name) {
    if (fd < 0 || os_name.empty()) return;
    ofd_lock(fd, F_WRLCK, guard_byte, true);
    if (!has_other_holders(fd)) {
        ::shm_unlink(os_name.c_str());
        os_name.clear();
    }
    ofd_lock(fd, F_UNLCK, guard_byte, false);
}

bool valid_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

}  // namespace

ost::Result<NamedMapping> NamedMapping::open_or_create(std::string_view name, std::size_t size) {
    if (size == 0) return ost::fail(-1, "a named mapping needs a size");
    if (!valid_name(name)) return ost::fail(-1, "a name must not contain NUL");
    NamedMapping mapping;
    mapping.os_name_ = os_object_name(name, ".shm");
    auto opened = open_shared(mapping.os_name_, size, [](void*) {});
    if (!opened) return ost::fail(std::move(opened).error());
    mapping.fd_ = opened->fd;
    mapping.data_ = opened->data;
    mapping.size_ = size;
    mapping.mapped_size_ = size;
    mapping.created_ = opened->created;
    return mapping;
}

NamedMapping::NamedMapping(NamedMapping&& other) noexcept { *this = std::move(other); }

NamedMapping& NamedMapping::operator=(NamedMapping&& other) noexcept {
    if (this != &other) {
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        created_ = other.created_;
        fd_ = std::exchange(other.fd_, -1);
        os_name_ = std::move(other.os_name_);
        mapped_size_ = std::exchange(other.mapped_size_, 0);
    }
    return *this;
}

NamedMapping::~NamedMapping() { close(); }

void NamedMapping::close() {
    close_shared(fd_, data_, mapped_size_, os_name_);
    fd_ = -1;
    data_ = nullptr;
}

void NamedMapping::release_name_at_process_end() { release_name_if_sole_holder(fd_, os_name_); }

struct NamedMutex::Shared {
    pthread_mutex_t mutex;
};

ost::Result<NamedMutex> NamedMutex::open(std::string_view name) {
    if (!valid_name(name)) return ost::fail(-1, "a name must not contain NUL");
    NamedMutex result;
    result.os_name_ = os_object_name(name, ".mtx");
    auto opened = open_shared(result.os_name_, sizeof(Shared), [](void* data) {
        auto* shared = new (data) Shared;
        pthread_mutexattr_t attr;
        ::pthread_mutexattr_init(&attr);
        ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        // Windows mutexes may be taken again by the thread that owns them.
        ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        ::pthread_mutex_init(&shared->mutex, &attr);
        ::pthread_mutexattr_destroy(&attr);
    });
    if (!opened) return ost::fail(std::move(opened).error());
    result.fd_ = opened->fd;
    result.shared_ = static_cast<Shared*>(opened->data);
    return result;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        shared_ = std::exchange(other.shared_, nullptr);
        fd_ = std::exchange(other.fd_, -1);
        os_name_ = std::move(other.os_name_);
    }
    return *this;
}

NamedMutex::~NamedMutex() { close(); }

void NamedMutex::close() {
    close_shared(fd_, shared_, sizeof(Shared), os_name_);
    fd_ = -1;
    shared_ = nullptr;
}

void NamedMutex::release_name_at_process_end() { release_name_if_sole_holder(fd_, os_name_); }

ost::Result<NamedMutex::Acquired> NamedMutex::lock() {
    const int rc = ::pthread_mutex_lock(&shared_->mutex);
    if (rc == 0) return Acquired::Normally;
    if (rc == EOWNERDEAD) {
        ::pthread_mutex_consistent(&shared_->mutex);
        return Acquired::FromDeadOwner;
    }
    return ost::fail(rc, std::string("pthread_mutex_lock: ") + std::strerror(rc));
}

bool NamedMutex::unlock() { return ::pthread_mutex_unlock(&shared_->mutex) == 0; }

}  // namespace platform

namespace platform {

ost::Result<SharedLock> SharedLock::open(std::string_view name) {
    auto mapping = NamedMapping::open_or_create(name, shared_lock_mapping_size);
    if (!mapping) return ost::fail(std::move(mapping).error());
    return SharedLock(std::move(*mapping), name);
}

// A futex on the low half of the word, shared between processes (not FUTEX_PRIVATE): it
// returns at once when that half no longer holds `owner`, so a wake given before it never
// goes lost.
void SharedLock::sleep_while_owned(std::uint32_t owner, std::uint32_t limit_ms) {
    struct timespec limit {};
    limit.tv_sec = limit_ms / 1000;
    limit.tv_nsec = static_cast<long>(limit_ms % 1000) * 1'000'000;
    ::syscall(SYS_futex, word().low_half(), FUTEX_WAIT, owner, &limit, nullptr, 0);
}

void SharedLock::wake_one_sleeper() {
    ::syscall(SYS_futex, word().low_half(), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

}  // namespace platform
