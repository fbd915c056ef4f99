#pragma once
// The hardware-status table: for every CAN device that RP1210 clients use on the
// computer, how many clients of which protocol are connected (in any process) and
// whether frames were received lately. All processes share it in named memory.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ostj1939lib/shared_data.hpp"
#include "platform/atomics.hpp"

namespace ostrel32 {

// One device's record; a shared-memory layout, identical on every build.
struct HwStatusSlot {
    std::atomic<std::uint32_t> device_key;      // 0 = free
    std::atomic<std::uint32_t> total_clients;   // all protocols, all processes
    std::atomic<std::uint32_t> clients[3];      // by protocol: 0 CAN, 1 J1939, 2 unused
    std::atomic<std::uint32_t> traffic_pending; // 1 once a frame arrived since the last renewal
    std::atomic<std::uint32_t> traffic;         // result of the last renewal
    std::uint32_t reserved;
    std::atomic<std::uint64_t> stamp_ms;        // wall-clock ms of the last renewal, 0 before
};

// Which process registered clients: `count` clients of `protocol` on `device_key`. The
// counts of the device slots are what the registrations hold, summed again after every
// change, so that the clients of a process that ended without unregistering them (killed
// at any instruction) leave the counts with its registrations.
struct HwStatusRegistration {
    std::uint32_t owner_process;      // 0 = free; written last when an entry is taken
    std::uint32_t owner_start_stamp;  // of `owner_process`
    std::uint32_t device_key;
    std::uint32_t protocol;
    std::uint32_t count;
};

inline constexpr std::size_t hw_status_slots = 32;
// Room for 8 processes that each have clients of 4 protocols on all 32 devices; a connect
// that finds no free registration is refused.
inline constexpr std::size_t hw_status_registrations = 1024;
inline constexpr std::size_t hw_status_payload = 21760;
// Part of the table's names: raise it with every change of HwStatusSlot,
// HwStatusRegistration or HwStatusPayload.
inline constexpr std::uint32_t hw_status_layout_version = 2;
// The names of the table's block and mutex: "OSTREL32_RP1210_HW_STATUS" and its "_LOCK",
// with the layout's version as a suffix.
ostj1939lib::TableNames hw_status_names();

static_assert(sizeof(HwStatusSlot) == 40);
static_assert(offsetof(HwStatusSlot, total_clients) == 4);
static_assert(offsetof(HwStatusSlot, clients) == 8);
static_assert(offsetof(HwStatusSlot, traffic_pending) == 20);
static_assert(offsetof(HwStatusSlot, traffic) == 24);
static_assert(offsetof(HwStatusSlot, reserved) == 28);
static_assert(offsetof(HwStatusSlot, stamp_ms) == 32);
static_assert(sizeof(HwStatusRegistration) == 20);

// The shared payload: the device slots, then the registrations of the processes.
struct HwStatusPayload {
    HwStatusSlot slots[hw_status_slots];
    HwStatusRegistration registrations[hw_status_registrations];
};
static_assert(offsetof(HwStatusPayload, registrations) == sizeof(HwStatusSlot) * hw_status_slots);
static_assert(sizeof(HwStatusPayload) == hw_status_payload);

// What the device itself reports for the status bytes: the driver's bus type and the
// bus status flags, each absent when the query failed.
struct DeviceBusState {
    std::optional<std::int32_t> bus_type;
    std::optional<std::uint32_t> bus_status;
};

class HwStatusTable {
public:
    // Opens (or creates) the process's view of the shared table; nullptr on failure.
    static std::shared_ptr<HwStatusTable> open();
    ~HwStatusTable();
    HwStatusTable(const HwStatusTable&) = delete;
    HwStatusTable& operator=(const HwStatusTable&) = delete;

    // False when the client cannot be recorded for lack of a free registration: the
    // connect is refused. A device that finds no free slot is not counted (true).
    [[nodiscard]] bool register_client(std::uint32_t device_key, std::uint32_t protocol);
    void unregister_client(std::uint32_t device_key, std::uint32_t protocol);
    // (total clients, clients of `protocol`); (0, 0) for an unknown key.
    std::pair<std::uint32_t, std::uint32_t> client_counts(std::uint32_t device_key, std::uint32_t protocol);
    void mark_traffic(std::uint32_t device_key);
    // Fills the first eight RP1210 hardware-status bytes; the caller cleared them.
    void status_bytes(const DeviceBusState& device, std::uint32_t device_key, std::uint8_t* out);
    void stop_poll_thread();
    // For the end of the process with clients still connected: see
    // platform::NamedMapping::release_name_at_process_end.
    void release_names_at_process_end();

    // One renewal pass over the slots at wall-clock time `now_ms` (the poll thread's work).
    void renew(std::uint64_t now_ms);
    bool poll_thread_running();

private:
    HwStatusTable(ostj1939lib::NamedMutex mutex, ostj1939lib::SharedMemory memory);
    HwStatusSlot* find(std::uint32_t device_key);
    // This process's registration of `device_key` and `protocol`, if any.
    HwStatusRegistration* own_registration(std::uint32_t device_key, std::uint32_t protocol);
    // Frees the registrations of ended processes and sums the counts of every slot again
    // from the registrations, freeing slots left without clients; with the named mutex held.
    void reclaim_and_recount();
    void poll_loop(std::shared_ptr<std::atomic<bool>> stop);
    // Stops and joins the poll thread; called with poll_lock_ held.
    void end_poll_thread();

    ostj1939lib::NamedMutex mutex_;
    // The registration count and the poll thread change together under this lock, so
    // no interleaving of connects and disconnects leaves clients without a poll thread.
    std::mutex poll_lock_;
    // The poll thread sleeps on its own lock, never on poll_lock_, which is held while
    // the thread is joined.
    std::mutex sleep_lock_;
    std::condition_variable poll_wake_;
    std::shared_ptr<std::atomic<bool>> poll_stop_;
    std::optional<std::thread> poll_thread_;
    std::uint32_t registrations_ = 0;
    ostj1939lib::SharedMemory memory_;
    HwStatusSlot* slots_;
    HwStatusRegistration* registrations_of_processes_;
};

}  // namespace ostrel32
