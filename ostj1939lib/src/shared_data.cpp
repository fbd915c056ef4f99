/*
 * Wraps the platform's named mutex and named mapping for data shared between processes. Expected
 * failures come back as results, while a failed lock or unlock ends the process, because shared
 * data could no longer be relied on. A block starts with a small header holding its payload size,
 * which later openers must match.
 */
#include "ostj1939lib/shared_data.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/system.hpp"

namespace ostj1939lib {

ost::Result<NamedMutex> NamedMutex::create(std::string_view name) {
    auto mutex = platform::NamedMutex::open(name);
    if (!mutex) return ost::fail(std::move(mutex).error());
    return NamedMutex(std::move(*mutex));
}

NamedMutexGuard NamedMutex::lock() {
    // The only failure left is a handle the system no longer knows, which the guards
    // and owners of this module never produce.
    auto acquired = mutex_.lock();
    if (!acquired) {
        std::fprintf(stderr, "Failed to lock mutex: %s\n", acquired.error().message.c_str());
        std::abort();
    }
    // The guard keeps a pointer to this object, so the mutex must neither move nor die before the
    // guard does.
    return NamedMutexGuard(this);
}

NamedMutexGuard::~NamedMutexGuard() {
    if (mutex_ != nullptr && !mutex_->mutex_.unlock()) {
        std::fputs("Failed to release mutex\n", stderr);
        std::abort();
    }
}

ost::Result<SharedMemory> SharedMemory::open_or_create(std::string_view name, std::size_t payload_size) {
    if (payload_size == 0) return ost::fail(-1, "a shared block needs a payload");
    if (name.find('\0') != std::string_view::npos) return ost::fail(-1, "a name must not contain NUL");
    // The sum of payload and header must fit 32 bits, as the size is stored in a 32-bit field.
    if (payload_size > 0xFFFFFFFFu - shared_header_size) return ost::fail(-1, "payload too large");

    auto creation_mutex = NamedMutex::create(fmt::format("{}_ALLOCK", name));
    if (!creation_mutex) return ost::fail(std::move(creation_mutex).error());
    // Held until return, so no other process can open the mapping between its creation and the
    // writing of its size.
    const auto creation_guard = creation_mutex->lock();

    auto mapping = platform::NamedMapping::open_or_create(name, payload_size + shared_header_size);
    if (!mapping) return ost::fail(std::move(mapping).error());
    auto* header = static_cast<std::uint8_t*>(mapping->data());
    const auto size32 = static_cast<std::uint32_t>(payload_size);
    if (mapping->created()) {
        const std::uint32_t zero = 0;
        std::memcpy(header, &size32, 4);
        std::memcpy(header + 4, &zero, 4);
    } else {
        std::uint32_t stored = 0;
        std::memcpy(&stored, header, 4);
        if (stored != size32) {
            return ost::fail(-1, fmt::format("shared block {} holds {} bytes, not {}", name, stored, size32));
        }
    }
    return SharedMemory(std::move(*mapping));
}

TableNames table_names(std::string_view name, std::uint32_t layout_version) {
    // The version is part of both names, so processes with different layouts never meet: "X" with
    // version 3 gives "X_V3" and "X_LOCK_V3".
    return {fmt::format("{}_V{}", name, layout_version), fmt::format("{}_LOCK_V{}", name, layout_version)};
}

void release_table_names_at_process_end(SharedMemory& memory, NamedMutex& mutex) {
    // The pause point falls exactly between the two steps, when the block has been handled and its
    // lock has not.
    memory.release_name_at_process_end();
    platform::store_pause_point(table_names_pause_point);
    mutex.release_name_at_process_end();
}

}  // namespace ostj1939lib
