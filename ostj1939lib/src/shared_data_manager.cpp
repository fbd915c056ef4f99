/*
 * Opens the address table shared by all processes using this library and keeps one manager for it
 * per process. While opening an existing table, it clears what ended processes left behind and
 * passes their protector role to surviving claims. Access to the table goes through the named
 * mutex, while the process-wide pointer has its own local mutex.
 */
#include "ostj1939lib/shared_data_manager.hpp"

#include <atomic>
#include <mutex>

#include "platform/library_lifetime.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"

namespace ostj1939lib {
namespace {

constexpr std::string_view table_name = "OSTJ1939LIB_SHARED_AC_TABLE";

// The mutex guards only the pointer; callers get a shared_ptr copy and use the manager without
// holding it.
struct Holder {
    std::mutex mutex;
    std::shared_ptr<SharedDataManager> manager;
};

Holder& holder() {
    // Never destroyed at the end of the process, while threads may still look here;
    // freed when the library is unloaded. Channels hold the manager themselves.
    static auto* instance = platform::kept_until_unload(new Holder);
    return *instance;
}

}  // namespace

std::optional<Instant> AddressClaimEntry::deadline() const {
    // Absence is encoded in the nanoseconds field, since a real remainder stays below one billion
    // and zero seconds is a valid time.
    if (deadline_nanoseconds >= no_deadline_nanoseconds) return std::nullopt;
    return std::chrono::seconds(deadline_seconds) + std::chrono::nanoseconds(deadline_nanoseconds);
}

void AddressClaimEntry::set_deadline(std::optional<Instant> deadline) {
    if (!deadline) {
        deadline_seconds = 0;
        deadline_nanoseconds = no_deadline_nanoseconds;
        return;
    }
    // The fields are unsigned, so a negative instant is clamped to zero. A count of 2,500,000,000
    // becomes 2 seconds and 500,000,000 nanoseconds.
    const auto count = deadline->count() < 0 ? 0 : deadline->count();
    deadline_seconds = static_cast<std::uint64_t>(count / 1'000'000'000);
    deadline_nanoseconds = static_cast<std::uint32_t>(count % 1'000'000'000);
}

// Works in two passes, so that every dead claim is gone before a successor is chosen and no role
// passes to another ended process. The caller must hold the table lock.
std::vector<AddressClaimEntry> reclaim_dead_claims(std::span<AddressClaimEntry> entries) {
    std::vector<AddressClaimEntry> cleared;
    for (AddressClaimEntry& entry : entries) {
        if (entry.state == AddressClaimState::Unclaimed ||
            !platform::recorded_owner_ended(entry.owner_process, entry.owner_start_stamp)) {
            continue;
        }
        // The copy must come before the reset, because the second pass and the log still need its
        // bus, address and owner.
        cleared.push_back(entry);
        entry = AddressClaimEntry{};
    }
    for (const AddressClaimEntry& gone : cleared) {
        // A claim without the protector role leaves no gap to fill.
        if (gone.protector == 0) continue;
        AddressClaimEntry* successor = nullptr;
        for (AddressClaimEntry& entry : entries) {
            if (entry.state == AddressClaimState::Unclaimed || entry.bus_key != gone.bus_key ||
                entry.address != gone.address) {
                continue;
            }
            if (entry.protector != 0) {
                successor = nullptr;  // another cleared protector's successor took it already
                break;
            }
            // The lowest name wins, as in J1939 arbitration: of survivors named 20 and 10 on the
            // same bus and address, 10 becomes protector. With no survivor the role simply lapses.
            if (successor == nullptr || entry.name < successor->name) successor = &entry;
        }
        if (successor != nullptr) successor->protector = 1;
    }
    return cleared;
}

void reclaim_dead_tp_owners(std::span<TpSessionOwner> owners) {
    for (TpSessionOwner& slot : owners) {
        if (platform::recorded_owner_ended(slot.owner_process, slot.owner_start_stamp)) slot = TpSessionOwner{};
    }
}

namespace {

void log_reclaimed(const std::vector<AddressClaimEntry>& cleared) {
    for (const AddressClaimEntry& gone : cleared) {
        logging::warn("ostj1939lib::shared_data_manager",
                      "Reclaimed address claim for address {:02X}, channel {}, client {} of ended process {}",
                      gone.address, gone.bus_key, gone.channel_handle, gone.owner_process);
    }
}

}  // namespace

J1939Result<std::shared_ptr<SharedDataManager>> SharedDataManager::create() {
    const TableNames names = table_names(table_name, shared_address_table_layout_version);
    auto mutex = NamedMutex::create(names.lock);
    if (!mutex) return ost::fail(mutex.error());
    // Optional, because the block is opened inside the locked scope but must outlive it.
    std::optional<SharedMemory> memory;
    std::vector<AddressClaimEntry> reclaimed;
    {
        // Taken before the block is opened, so another process cannot lock and read a new table
        // before it has been constructed.
        auto guard = mutex->lock();
        auto opened = SharedMemory::open_or_create(names.block, sizeof(SharedAddressTable));
        if (!opened) return ost::fail(opened.error());
        auto* table = reinterpret_cast<SharedAddressTable*>(opened->payload());
        if (opened->created()) {
            // Only the creator constructs the table; doing so on an existing block would wipe the
            // claims of live processes.
            new (table) SharedAddressTable{};
        } else {
            reclaimed = reclaim_dead_claims(table->claims);
            reclaim_dead_tp_owners(table->tp_owners);
        }
        memory.emplace(std::move(*opened));
    }
    // Logged after the table lock is released, so slow logging does not hold up other processes.
    log_reclaimed(reclaimed);
    return std::shared_ptr<SharedDataManager>(new SharedDataManager(std::move(*mutex), std::move(*memory)));
}

std::uint32_t SharedDataManager::next_channel_handle() {
    // The increment runs under the table lock, so two processes cannot draw the same number.
    return with_table([](SharedAddressTable& table) { return table.next_channel_handle++; });
}

std::shared_ptr<SharedDataManager> shared_data_manager() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.manager;
}

bool set_shared_data_manager(std::shared_ptr<SharedDataManager> manager) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    // The first manager stays; a later caller gets false and its own argument is dropped.
    if (h.manager) return false;
    h.manager = std::move(manager);
    return true;
}

void release_shared_data_manager() {
    // Declared outside the locked scope, so if this is the last reference the manager is destroyed
    // after the mutex is released.
    std::shared_ptr<SharedDataManager> released;
    {
        auto& h = holder();
        std::lock_guard lock(h.mutex);
        released = std::move(h.manager);
    }
}

}  // namespace ostj1939lib
