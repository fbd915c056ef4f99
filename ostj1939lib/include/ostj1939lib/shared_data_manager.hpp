#pragma once
// The table that every process using the J1939 stack on this computer shares: the next
// channel handle, 16 address-claim entries and 16 transport-protocol session owners,
// in the named block "OSTJ1939LIB_SHARED_AC_TABLE" under the named mutex
// "OSTJ1939LIB_SHARED_AC_TABLE_LOCK", each name with the layout's version as a suffix
// (table_names). Users hold the mutex for one scan or change only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostj1939lib/j1939_types.hpp"
#include "ostj1939lib/shared_data.hpp"

namespace ostj1939lib {

inline constexpr std::size_t claim_entries = 16;
inline constexpr std::size_t tp_session_owners = 16;
inline constexpr std::uint32_t no_deadline_nanoseconds = 1'000'000'000u;

// One claim (40 bytes, the same layout in a channel's own list and in the shared table).
struct AddressClaimEntry {
    std::uint64_t deadline_seconds = 0;
    std::uint32_t deadline_nanoseconds = no_deadline_nanoseconds;  // 1e9: no deadline
    // The process that made the claim (0: not known), so that the claims of a process
    // that ended without releasing them can be reclaimed.
    std::uint32_t owner_process = 0;
    std::uint32_t bus_key = 0;
    std::uint32_t channel_handle = 0;
    std::uint64_t name = 0;
    AddressClaimState state = AddressClaimState::Unclaimed;  // Unclaimed marks a free entry
    std::uint8_t address = null_address;
    std::uint8_t protector = 0;
    std::uint8_t padding1 = 0;
    // The start stamp of `owner_process`, which tells it from a later process given its id.
    std::uint32_t owner_start_stamp = 0;

    std::optional<Instant> deadline() const;
    void set_deadline(std::optional<Instant> deadline);
};
static_assert(sizeof(AddressClaimEntry) == 40);
static_assert(offsetof(AddressClaimEntry, owner_process) == 12);
static_assert(offsetof(AddressClaimEntry, bus_key) == 16);
static_assert(offsetof(AddressClaimEntry, owner_start_stamp) == 36);

// Which channel runs a transport-protocol send session from `source` to `destination`.
struct TpSessionOwner {
    std::uint32_t bus_key = 0;
    std::uint32_t channel_handle = 0;
    std::uint8_t source_address = null_address;
    std::uint8_t destination_address = null_address;
    std::uint8_t padding[2] = {};
    // The process of that channel (0: not known), so that the slots of a process that
    // ended without releasing them can be reclaimed.
    std::uint32_t owner_process = 0;
    std::uint32_t owner_start_stamp = 0;  // of `owner_process`
};
static_assert(sizeof(TpSessionOwner) == 20);
static_assert(offsetof(TpSessionOwner, owner_process) == 12);

struct SharedAddressTable {
    std::uint32_t next_channel_handle = 1;
    std::uint32_t reserved = 0;
    std::array<AddressClaimEntry, claim_entries> claims{};
    std::array<TpSessionOwner, tp_session_owners> tp_owners{};
};
static_assert(sizeof(SharedAddressTable) == 968);
// Part of the table's names: raise it with every change of the layout above.
inline constexpr std::uint32_t shared_address_table_layout_version = 2;

// Clears the claim entries whose process no longer exists. A cleared protector hands its
// flag to the holder with the lowest NAME left for its address on its bus. Runs with the
// table's mutex held; returns the entries cleared, for the caller to log once the mutex
// is released.
std::vector<AddressClaimEntry> reclaim_dead_claims(std::span<AddressClaimEntry> entries);

// Frees the session owner slots whose process no longer exists. Runs with the table's
// mutex held.
void reclaim_dead_tp_owners(std::span<TpSessionOwner> owners);

class SharedDataManager {
public:
    // Opens or creates the table; initialises it when this process created it, and
    // reclaims the entries and owner slots of ended processes when it opened an existing one.
    static J1939Result<std::shared_ptr<SharedDataManager>> create();

    // Runs `change` on the table with its named mutex held, and returns what it returns.
    template <typename F>
    auto with_table(F&& change) {
        auto guard = mutex_.lock();
        return change(*table());
    }

    // Draws the next channel handle (wrapping at 2^32).
    std::uint32_t next_channel_handle();

    // For the end of the process with channels still open: the table's names go when no
    // other process holds it (platform::NamedMapping::release_name_at_process_end).
    void release_names_at_process_end() { release_table_names_at_process_end(memory_, mutex_); }

private:
    SharedDataManager(NamedMutex mutex, SharedMemory memory) : mutex_(std::move(mutex)), memory_(std::move(memory)) {}
    SharedAddressTable* table() const { return reinterpret_cast<SharedAddressTable*>(memory_.payload()); }

    NamedMutex mutex_;
    SharedMemory memory_;
};

// The process-wide holder: set once by the configuration of the shared table, and read
// by every channel created afterwards.
std::shared_ptr<SharedDataManager> shared_data_manager();
// False when a manager is already set.
bool set_shared_data_manager(std::shared_ptr<SharedDataManager> manager);
// Lets go of the process's manager, for a library that leaves the process: its named
// objects close once no channel refers to them any more.
void release_shared_data_manager();

}  // namespace ostj1939lib
