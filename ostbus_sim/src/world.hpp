#pragma once
// The simulated hardware as it lies in shared memory: interfaces, buses, open handles
// with their receive queues, injected statuses and the call log. Every process that
// uses the driver maps the same World and changes it only under the world lock.
// Plain data only: the layout must be the same in every process of one build.

#include <bit>
#include <cstdint>

#include "ostbus32/obsim.h"

namespace ostbus_sim {

inline constexpr std::uint32_t world_magic = 0x4F425357;  // "OBSW"
inline constexpr std::uint32_t world_layout_version = 5;

inline constexpr int max_interfaces = 16;
inline constexpr int max_channels_per_interface = 8;
inline constexpr int max_buses = 16;
// Open handles of all processes together: enough for several applications with a
// hundred clients each on one interface.
inline constexpr int max_handles = 256;  // a multiple of 64
inline constexpr int rx_capacity = 512;
inline constexpr int tx_capacity = 256;
inline constexpr int max_injections = 32;
inline constexpr int call_log_capacity = 2048;
inline constexpr int description_size = 256;
inline constexpr int max_data = 64;

struct Frame {
    std::uint32_t id;
    std::uint32_t dlc;
    std::uint32_t flags;
    std::uint32_t length;  // data bytes carried
    std::uint64_t time_us;  // world clock at the end of transmission
    std::uint8_t data[max_data];
};

struct InterfaceSlot {
    std::uint32_t present;
    std::uint32_t generation;  // changes whenever the slot is (re)filled
    char description[description_size];
    std::uint64_t ean;
    std::uint64_t serial;
    std::uint32_t card_number;
    std::uint32_t channel_count;
    std::int32_t clock[5];
    std::int32_t limits[25];
    std::uint32_t limits_supported;
    std::uint32_t capabilities;
    std::uint32_t fd_capable;
    std::uint32_t bus_type;
    std::uint64_t firmware_version;
    std::int32_t bus[max_channels_per_interface];
};

struct BusSlot {
    std::uint32_t wire_timing;
    std::int32_t bit_rate;          // used for virtual channels with wire timing
    std::int64_t busy_until_ns;     // wire timing: the end of the frame on the wire
};

struct HandleSlot {
    std::uint32_t in_use;
    std::uint32_t pid;
    std::uint64_t token;
    // The start stamp of process `pid`, which tells it from a later one given its id.
    std::uint32_t pid_start_stamp;
    std::int32_t interface_index;
    std::uint32_t interface_generation;
    std::int32_t channel_on_interface;
    std::uint32_t open_flags;

    std::uint32_t on_bus;
    std::uint32_t holds_rate;  // has put its channel on the bus with init access
    std::uint32_t silent;
    std::uint32_t forced_bus_off;
    std::uint32_t txack;
    std::uint32_t local_txack;
    std::uint32_t local_echo;
    std::uint32_t time_scale_us;

    std::int32_t bit_rate;
    std::uint32_t tseg1, tseg2, sjw, samples, sync_mode;
    std::int32_t data_bit_rate;
    std::uint32_t data_tseg1, data_tseg2, data_sjw;

    std::uint64_t rx_sequence;  // counts deliveries, so other processes notice them
    std::uint32_t rx_head;
    std::uint32_t rx_count;
    std::uint32_t rx_lost;      // frames dropped since the last stored one
    std::uint32_t overrun;      // status bit until the overrun frame is read
};

// The receive queue of one handle slot, kept apart from the slots so that the loops over
// all handles (delivery, opening) stay within a small block of memory.
struct RxRing {
    Frame frames[rx_capacity];
};

struct Injection {
    std::int32_t remaining;
    std::int32_t op;
    std::int32_t channel;
    std::int32_t item;
    std::int32_t status;
};

struct World {
    std::uint32_t magic;
    std::uint32_t layout_version;
    std::int32_t config_status;  // obOK, or the status every call answers
    std::uint32_t next_generation;
    std::uint64_t next_token;
    std::int64_t clock_offset_us;
    std::int32_t next_handle;  // handles are handed out in turn, so a closed one is not reused at once
    InterfaceSlot interfaces[max_interfaces];
    BusSlot buses[max_buses];
    Injection injections[max_injections];
    std::uint32_t injections_armed;  // entries with calls remaining
    std::uint64_t log_next_sequence;
    obsim_call log[call_log_capacity];
    HandleSlot handles[max_handles];
    // Bit i set while handles[i] is in use, so that delivery visits the open handles only.
    std::uint64_t open_handles[max_handles / 64];
    RxRing rx_rings[max_handles];
};

// Marks a handle slot in use or free (the slot's flag and the world's bit together).
// A slot in use always has its bit, also in a process killed between the two stores, so
// that the reaping of dead processes' handles, which visits the bits, finds it.
inline void set_in_use(World& world, int index, bool in_use) {
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if (in_use) {
        world.open_handles[index / 64] |= bit;
        world.handles[index].in_use = 1;
    } else {
        world.handles[index].in_use = 0;
        world.open_handles[index / 64] &= ~bit;
    }
}

// Calls `visit(index)` for every handle slot in use, in index order; `visit` may free
// slots (each word of bits is read once, before its slots are visited).
template <typename Visit>
void for_each_open_handle(const World& world, Visit&& visit) {
    for (int word = 0; word < max_handles / 64; ++word) {
        for (std::uint64_t bits = world.open_handles[word]; bits != 0; bits &= bits - 1) {
            visit(word * 64 + std::countr_zero(bits));
        }
    }
}

}  // namespace ostbus_sim
