#pragma once
// Blocks of memory shared by name between the processes of the computer, each guarded
// by a named mutex of its table. A block starts with a 64-byte header holding the
// payload size, so a process built with another table layout cannot open it:
//
//   offset 0   u32  payload size, written by the creator
//   offset 4   u32  0
//   offset 8   56 bytes reserved, zero
//   offset 64  the payload
//
// Creating or opening a block is serialised between processes by the mutex
// "<name>_ALLOCK", so an opener never sees a block before its header is written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named.hpp"
#include "platform/result.hpp"

namespace ostj1939lib {

inline constexpr std::size_t shared_header_size = 64;

class NamedMutexGuard;

class NamedMutex {
public:
    // Creates the named mutex, or opens it when it exists.
    static ost::Result<NamedMutex> create(std::string_view name);

    // Waits without limit. A mutex left by a dead owner is taken over like a released one.
    NamedMutexGuard lock();

    // See platform::NamedMapping::release_name_at_process_end.
    void release_name_at_process_end() { mutex_.release_name_at_process_end(); }

private:
    explicit NamedMutex(platform::NamedMutex mutex) : mutex_(std::move(mutex)) {}
    platform::NamedMutex mutex_;
    friend class NamedMutexGuard;
};

// Proof of ownership of a NamedMutex; releasing it releases the mutex.
class NamedMutexGuard {
public:
    NamedMutexGuard(NamedMutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    NamedMutexGuard(const NamedMutexGuard&) = delete;
    NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;
    NamedMutexGuard& operator=(NamedMutexGuard&&) = delete;
    ~NamedMutexGuard();

private:
    explicit NamedMutexGuard(NamedMutex* mutex) : mutex_(mutex) {}
    NamedMutex* mutex_;
    friend class NamedMutex;
};

// The names of a table's block and mutex for one layout of its payload: the table's name
// and that of its mutex ("<name>_LOCK"), each followed by "_V<layout version>". The block's
// header holds only the payload size: builds whose layouts differ in size would turn each
// other away (while one holds the table the other cannot open it), and builds whose layouts
// differ in their fields alone would read each other's entries. With the layout in the
// names every layout has a table of its own. Builds from before the versions used the names
// without the suffix.
struct TableNames {
    std::string block;
    std::string lock;
};
TableNames table_names(std::string_view name, std::uint32_t layout_version);

class SharedMemory;

// For the end of the process with the table still in use by its threads: lets the names
// of a table's block and mutex go where no other process holds them
// (platform::NamedMapping::release_name_at_process_end), the block's first. Every user
// opens the mutex before the block and closes it after, so a block whose name stays has a
// holder that keeps the mutex's name too; and a process that opens the table between the
// two takes this process's mutex and, finding no block, makes a table of its own under it.
// Never a new mutex over the block still in use: with the mutex's name gone first, such an
// opener would make one and lock it while this process's threads still change the block
// under the old one.
void release_table_names_at_process_end(SharedMemory& memory, NamedMutex& mutex);
// The store point between the two names (platform::store_pause_point).
inline constexpr const char* table_names_pause_point = "table names: one of two released";

class SharedMemory {
public:
    // Opens the block `name` with a payload of `payload_size` bytes, creating it (zero-filled,
    // header written) when no process holds it. Fails for size 0, a NUL in the name, or an
    // existing block whose header holds another size.
    static ost::Result<SharedMemory> open_or_create(std::string_view name, std::size_t payload_size);

    // The start of the block (its header) and of the payload, 64 bytes further.
    std::uint8_t* view() const { return static_cast<std::uint8_t*>(mapping_.data()); }
    std::uint8_t* payload() const { return view() + shared_header_size; }
    std::size_t payload_size() const { return mapping_.size() - shared_header_size; }
    // True when this call created the block; only then does the caller initialise the payload.
    bool created() const { return mapping_.created(); }

    // See platform::NamedMapping::release_name_at_process_end.
    void release_name_at_process_end() { mapping_.release_name_at_process_end(); }

private:
    explicit SharedMemory(platform::NamedMapping mapping) : mapping_(std::move(mapping)) {}
    platform::NamedMapping mapping_;
};

}  // namespace ostj1939lib
