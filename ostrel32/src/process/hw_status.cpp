/*
 * Counts the clients of each device across processes in a named shared memory block and turns the
 * counts, with a traffic flag, into status bytes. The registrations, one per process, device and
 * protocol, are the source; the counts in the slots are derived from them anew under the named
 * mutex, so clients of a process that was killed drop out at the next count. Traffic marks bypass
 * that mutex and are aged by a poll thread, which runs while this process has clients. A
 * successful registration must be paired with one removal.
 */
#include "process/hw_status.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"

namespace ostrel32 {
namespace {

// Half of the renewal age, so a slot that comes due is picked up about one poll later at most.
constexpr auto poll_period = std::chrono::milliseconds(500);
constexpr std::uint64_t renew_after_ms = 1000;
constexpr std::uint32_t bus_off_flag = 0x2;

}  // namespace

ostj1939lib::TableNames hw_status_names() {
    return ostj1939lib::table_names("OSTREL32_RP1210_HW_STATUS", hw_status_layout_version);
}

// Opens the block or creates it; null when the mutex or the memory cannot be had. The named mutex
// is held from before the creation until the zeroing is done, so another process opening the block
// does not read it half prepared.
std::shared_ptr<HwStatusTable> HwStatusTable::open() {
    const ostj1939lib::TableNames names = hw_status_names();
    auto mutex = ostj1939lib::NamedMutex::create(names.lock);
    if (!mutex) return nullptr;
    auto guard = std::make_optional(mutex->lock());
    auto memory = ostj1939lib::SharedMemory::open_or_create(names.block, hw_status_payload);
    if (!memory) return nullptr;
    if (memory->created()) {
        // Everything but the reserved word of each slot starts at zero.
        for (std::size_t i = 0; i < hw_status_slots; ++i) {
            std::uint8_t* slot = memory->payload() + i * sizeof(HwStatusSlot);
            // These two calls clear bytes 0 to 27 and 32 to 39; the reserved word lies between
            // them.
            std::memset(slot, 0, 28);
            std::memset(slot + 32, 0, 8);
        }
        std::memset(memory->payload() + offsetof(HwStatusPayload, registrations), 0,
                    sizeof(HwStatusPayload::registrations));
    }
    // Given up before the mutex moves into the table, since the guard was taken on the local
    // object.
    guard.reset();
    std::shared_ptr<HwStatusTable> table(new HwStatusTable(std::move(*mutex), std::move(*memory)));
    // A block that already existed may still count clients of processes that have ended, so it is
    // put right before its first use.
    if (!table->memory_.created()) {
        const auto reclaim_guard = table->mutex_.lock();
        table->reclaim_and_recount();
    }
    return table;
}

// The two pointers are computed from the member `memory_` after the move, so it must be declared
// ahead of them.
HwStatusTable::HwStatusTable(ostj1939lib::NamedMutex mutex, ostj1939lib::SharedMemory memory)
    : mutex_(std::move(mutex)),
      memory_(std::move(memory)),
      slots_(reinterpret_cast<HwStatusPayload*>(memory_.payload())->slots),
      registrations_of_processes_(reinterpret_cast<HwStatusPayload*>(memory_.payload())->registrations) {}

// The poll thread works on this object and has to be joined before the members go.
HwStatusTable::~HwStatusTable() { stop_poll_thread(); }

HwStatusSlot* HwStatusTable::find(std::uint32_t device_key) {
    // Key 0 marks a free slot, so searching for it would hand out an unused slot as a device's
    // own.
    if (device_key == 0) return nullptr;
    for (std::size_t i = 0; i < hw_status_slots; ++i) {
        if (slots_[i].device_key.load() == device_key) return &slots_[i];
    }
    return nullptr;
}

namespace {

// The key goes last: if the process is killed halfway, the slot still has its key, and the next
// count clears it again instead of a new device taking it over with old numbers.
void clear_slot(HwStatusSlot& slot) {
    slot.total_clients.store(0);
    for (auto& count : slot.clients) count.store(0);
    slot.traffic_pending.store(0);
    slot.traffic.store(0);
    slot.stamp_ms.store(0);
    slot.device_key.store(0);
}

}  // namespace

// The start stamp is compared as well because the system can give an ended process's id to a new
// one. Call it with the named mutex held.
HwStatusRegistration* HwStatusTable::own_registration(std::uint32_t device_key, std::uint32_t protocol) {
    const std::uint32_t self = platform::current_process_id();
    const std::uint32_t stamp = platform::current_process_start_stamp();
    for (std::size_t i = 0; i < hw_status_registrations; ++i) {
        HwStatusRegistration& entry = registrations_of_processes_[i];
        if (entry.owner_process == self && entry.owner_start_stamp == stamp && entry.device_key == device_key &&
            entry.protocol == protocol) {
            return &entry;
        }
    }
    return nullptr;
}

// Frees the registrations of ended processes, then rebuilds each used slot's counts from those
// left; call it with the named mutex held. If one process has 2 clients of protocol 0 on a device
// and another has 1 of protocol 1, the slot gets total 3 and clients 2, 1, 0. Repeating it changes
// nothing more.
void HwStatusTable::reclaim_and_recount() {
    struct Counts {
        std::uint32_t total = 0;
        std::uint32_t clients[3] = {};
    };
    std::array<Counts, hw_status_slots> counts{};
    const std::uint32_t self = platform::current_process_id();
    const std::uint32_t stamp = platform::current_process_start_stamp();
    for (std::size_t i = 0; i < hw_status_registrations; ++i) {
        HwStatusRegistration& entry = registrations_of_processes_[i];
        if (entry.owner_process == 0) continue;
        const bool own = entry.owner_process == self && entry.owner_start_stamp == stamp;
        if (!own && platform::recorded_owner_ended(entry.owner_process, entry.owner_start_stamp)) {
            entry.owner_process = 0;
            continue;
        }
        const HwStatusSlot* slot = find(entry.device_key);
        if (slot == nullptr) continue;
        Counts& of_slot = counts[static_cast<std::size_t>(slot - slots_)];
        of_slot.total += entry.count;
        // A protocol above 2 has no count of its own and shows in the total alone.
        if (entry.protocol <= 2) of_slot.clients[entry.protocol] += entry.count;
    }
    for (std::size_t i = 0; i < hw_status_slots; ++i) {
        HwStatusSlot& slot = slots_[i];
        if (slot.device_key.load() == 0) continue;
        // A device without clients gives its slot back, traffic flag included.
        if (counts[i].total == 0) {
            clear_slot(slot);
            continue;
        }
        slot.total_clients.store(counts[i].total);
        for (std::size_t p = 0; p < 3; ++p) slot.clients[p].store(counts[i].clients[p]);
    }
}

// False means no registration entry was free; nothing was added then, so the caller must not
// unregister. With no slot free the answer is still true, but the client appears in no count.
bool HwStatusTable::register_client(std::uint32_t device_key, std::uint32_t protocol) {
    {
        const auto guard = mutex_.lock();
        // Comes first so that slots and entries of ended processes are free again before the
        // search.
        reclaim_and_recount();
        HwStatusSlot* slot = find(device_key);
        for (std::size_t i = 0; slot == nullptr && i < hw_status_slots; ++i) {
            if (slots_[i].device_key.load() == 0) slot = &slots_[i];
        }
        if (slot != nullptr) {
            HwStatusRegistration* entry = own_registration(device_key, protocol);
            if (entry == nullptr) {
                for (std::size_t i = 0; entry == nullptr && i < hw_status_registrations; ++i) {
                    if (registrations_of_processes_[i].owner_process == 0) entry = &registrations_of_processes_[i];
                }
                if (entry == nullptr) return false;
                // The owner last: until it is written the entry is free, and a process
                // killed after it leaves an entry of its own that is reclaimed.
                entry->device_key = device_key;
                entry->protocol = protocol;
                entry->count = 0;
                entry->owner_start_stamp = platform::current_process_start_stamp();
                // Stops the compiler from moving the owner's store ahead of the fields above.
                // Other processes read the entry under the mutex, so ordering between processors
                // is not its job.
                std::atomic_signal_fence(std::memory_order_seq_cst);
                entry->owner_process = platform::current_process_id();
            }
            // A slot taken here without a registration is freed again by the next count.
            slot->device_key.store(device_key);
            platform::store_pause_point("hw status: registration recorded");
            ++entry->count;
            platform::store_pause_point("hw status: client recorded");
            reclaim_and_recount();
        }
    }
    std::lock_guard lock(poll_lock_);
    // `registrations_` counts this process's clients, and the first one starts the thread. A
    // failed start does not fail the registration: clients are counted, but this process does not
    // age the traffic flags.
    if (registrations_++ == 0 && !poll_thread_) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto thread = platform::start_thread("rp1210-hwstatus-poll", [this, stop] { poll_loop(stop); });
        if (thread) {
            poll_stop_ = std::move(stop);
            poll_thread_ = std::move(*thread);
        }
    }
    return true;
}

void HwStatusTable::unregister_client(std::uint32_t device_key, std::uint32_t protocol) {
    {
        const auto guard = mutex_.lock();
        if (HwStatusRegistration* entry = own_registration(device_key, protocol)) {
            // One store each: whatever this process is killed after, the counts follow
            // the registration at the next count.
            if (entry->count <= 1) {
                entry->owner_process = 0;
            } else {
                --entry->count;
            }
            platform::store_pause_point("hw status: client removed");
            reclaim_and_recount();
        }
    }
    std::lock_guard lock(poll_lock_);
    // Keeps an unmatched call from wrapping the counter below zero.
    if (registrations_ == 0) return;
    if (--registrations_ == 0 && poll_thread_) {
        end_poll_thread();
    }
}

std::pair<std::uint32_t, std::uint32_t> HwStatusTable::client_counts(std::uint32_t device_key,
                                                                     std::uint32_t protocol) {
    const auto guard = mutex_.lock();
    reclaim_and_recount();
    const HwStatusSlot* slot = find(device_key);
    if (slot == nullptr) return {0, 0};
    return {slot->total_clients.load(), protocol <= 2 ? slot->clients[protocol].load() : 0};
}

// Takes no lock and just sets the flag, so it is cheap to call per message; a device without a
// slot is ignored.
void HwStatusTable::mark_traffic(std::uint32_t device_key) {
    if (HwStatusSlot* slot = find(device_key)) slot->traffic_pending.store(1);
}

// `out` needs at least 8 bytes. Bytes 4 and 5 are not written, nor are a protocol's two bytes when
// it has no clients, so those keep what the caller put there.
void HwStatusTable::status_bytes(const DeviceBusState& device, std::uint32_t device_key, std::uint8_t* out) {
    bool traffic = false;
    if (const HwStatusSlot* slot = find(device_key)) {
        // The pending flag shows a mark at once, the other keeps it over the next period. Marked
        // at 300 ms and renewed at 1000 ms, it stays visible until the renewal at 2000 ms finds no
        // new mark.
        traffic = slot->traffic.load() != 0 || slot->traffic_pending.load() != 0;
    }
    std::uint8_t bus_group = 0x01;
    if (device.bus_type == 1 || device.bus_type == 4) bus_group = 0x03;
    if (device.bus_type == 2 || device.bus_type == 3) bus_group = 0x05;
    const bool bus_off = device.bus_status && (*device.bus_status & bus_off_flag) != 0;

    std::uint32_t total = 0, can = 0, j1939 = 0;
    {
        const auto guard = mutex_.lock();
        reclaim_and_recount();
        if (const HwStatusSlot* slot = find(device_key)) {
            total = slot->total_clients.load();
            can = slot->clients[0].load();
            j1939 = slot->clients[1].load();
        }
    }
    // Traffic on a running bus gives 0x03, traffic with bus off 0x07. J1939 and CAN get the same
    // state byte, as the flags belong to the device.
    const std::uint8_t state = static_cast<std::uint8_t>(0x01 | (traffic ? 0x02 : 0) | (bus_off ? 0x04 : 0));
    out[0] = bus_group;
    out[1] = static_cast<std::uint8_t>(total);
    if (j1939 != 0) {
        out[2] = state;
        out[3] = static_cast<std::uint8_t>(j1939);
    }
    if (can != 0) {
        out[6] = state;
        out[7] = static_cast<std::uint8_t>(can);
    }
}

void HwStatusTable::renew(std::uint64_t now_ms) {
    for (std::size_t i = 0; i < hw_status_slots; ++i) {
        HwStatusSlot& slot = slots_[i];
        if (slot.device_key.load() == 0) continue;
        std::uint64_t stamp = slot.stamp_ms.load();
        // A stamp in the future means the wall clock was set back: renew now rather than
        // freezing the traffic flag until the clock catches up.
        const bool due = stamp > now_ms || now_ms - stamp >= renew_after_ms;
        if (!due) continue;
        // Every process with clients polls the same slots; the first to swap the stamp wins.
        if (!slot.stamp_ms.compare_exchange_strong(stamp, now_ms)) continue;
        // Just the process that swapped the stamp gets here. A second exchange right after it
        // would find 0 and wipe out the flag published below.
        const std::uint32_t pending = slot.traffic_pending.exchange(0);
        slot.traffic.store(pending != 0 ? 1 : 0);
    }
}

void HwStatusTable::poll_loop(std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
        {
            std::unique_lock sleep_lock(sleep_lock_);
            poll_wake_.wait_for(sleep_lock, poll_period, [&] { return stop->load(); });
        }
        if (stop->load()) break;
        const std::int64_t now = platform::wall_clock_ms();
        // A clock before the epoch counts as 0, so the unsigned conversion does not make it a huge
        // time.
        renew(now > 0 ? static_cast<std::uint64_t>(now) : 0);
    }
}

bool HwStatusTable::poll_thread_running() {
    std::lock_guard lock(poll_lock_);
    return poll_thread_.has_value();
}

void HwStatusTable::release_names_at_process_end() {
    ostj1939lib::release_table_names_at_process_end(memory_, mutex_);
}

void HwStatusTable::stop_poll_thread() {
    std::lock_guard lock(poll_lock_);
    if (poll_thread_) end_poll_thread();
}

// Call it with `poll_lock_` held and a thread present. The loop never takes that lock, so joining
// under it does not deadlock.
void HwStatusTable::end_poll_thread() {
    {
        // Without this lock the store and the wake-up could fall between the loop's test and its
        // sleep, and the join would wait out the poll period.
        std::lock_guard sleep(sleep_lock_);
        poll_stop_->store(true);
    }
    poll_wake_.notify_all();
    poll_thread_->join();
    poll_thread_.reset();
    poll_stop_.reset();
}

}  // namespace ostrel32
