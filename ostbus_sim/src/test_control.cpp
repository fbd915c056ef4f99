// The test control of the simulation: resetting the world, plugging and unplugging
// interfaces, injected statuses, forced bus off, the clock offset and the call log.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "simulator.hpp"
#include "world_config.hpp"

namespace ostbus_sim {

// Wipes the whole world for every process, then rebuilds it from `json`, or from the default
// configuration when it is null. A configuration that fails still leaves the old world gone, and
// its status is kept in the world as well as returned.
std::int32_t Simulator::reset(const char* json) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    // These three counters outlive the wipe. If tokens or generations started over, a handle or
    // channel remembered by some process from before the reset could match a new slot.
    const std::uint64_t token = world_->next_token;
    const std::uint32_t generation = world_->next_generation;
    const std::uint64_t log_sequence = world_->log_next_sequence;
    std::memset(static_cast<void*>(world_), 0, sizeof(World));
    world_->magic = world_magic;
    world_->layout_version = world_layout_version;
    world_->next_token = token;
    world_->next_generation = generation;
    world_->log_next_sequence = log_sequence;
    std::string error;
    const bool ok = configure_world(*world_, json != nullptr ? std::string_view(json) : default_config(), error);
    world_->config_status = ok ? obOK : obERR_CONFIG;
    if (!ok) std::fprintf(stderr, "ostbus32 simulation: invalid configuration: %s\n", error.c_str());
    // Only this process's entries can be dropped here. Those of other processes stay in their own
    // maps, with tokens that the wiped slots no longer carry.
    for (auto& [index, local] : handles_) retire(local);
    handles_.clear();
    refresh_channel_list();
    changed_.notify_all();
    return world_->config_status;
}

// Fills the first slot without a present interface and returns its index.
std::int32_t Simulator::add_interface(const char* json) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    if (json == nullptr) return obERR_PARAM;
    for (int i = 0; i < max_interfaces; ++i) {
        InterfaceSlot& slot = world_->interfaces[i];
        if (slot.present) continue;
        std::string error;
        if (!configure_interface(slot, json, error)) {
            std::fprintf(stderr, "ostbus32 simulation: invalid interface: %s\n", error.c_str());
            return obERR_PARAM;
        }
        // Handles opened on an earlier interface in this slot remember the old generation, so
        // pump_transmit sends nothing of theirs on the new one. With next_generation at 3, the
        // slot gets 4.
        slot.generation = ++world_->next_generation;
        slot.present = 1;
        return i;
    }
    return obERR_NOHANDLES;
}

// Only the present mark goes: handles on the interface stay open, and their queued frames are no
// longer transmitted.
std::int32_t Simulator::remove_interface(std::int32_t index) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    if (index < 0 || index >= max_interfaces || !world_->interfaces[index].present) return obERR_NOTFOUND;
    world_->interfaces[index].present = 0;
    // Like a driver that signals the receive event when its device goes, so that a
    // reader waiting for frames comes to find the channel gone: at once in this process,
    // through the pump in the others.
    for_each_open_handle(*world_, [&](int i) {
        HandleSlot& slot = world_->handles[i];
        if (slot.interface_index != index) return;
        // Raised although no frame is stored, because the pumps of other processes notice a change
        // by this count.
        ++slot.rx_sequence;
        auto it = handles_.find(i);
        // The index alone does not identify a handle, since a slot can be given out again after a
        // reset by another process; the token must match too.
        if (slot.pid == pid_ && it != handles_.end() && it->second.token == slot.token && it->second.rx_event) {
            it->second.rx_event->set();
        }
    });
    changed_.notify_all();
    return obOK;
}

std::int32_t Simulator::inject(std::int32_t op, std::int32_t channel, std::int32_t item, std::int32_t status,
                               std::int32_t count) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    // The count must be positive because an entry with nothing remaining counts as free.
    if (count <= 0 || op < OBSIM_ANY_OP || op >= OBSIM_OP_COUNT) return obERR_PARAM;
    for (Injection& inj : world_->injections) {
        if (inj.remaining > 0) continue;
        inj = Injection{count, op, channel, item, status};
        // Counts entries, not calls: arming one injection for 3 calls and another for 1 adds 2,
        // not 4.
        ++world_->injections_armed;
        return obOK;
    }
    return obERR_NOMEM;
}

std::int32_t Simulator::clear_injections() {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    for (Injection& inj : world_->injections) inj.remaining = 0;
    world_->injections_armed = 0;
    // A reader kept from its frames by an injected status waits for a wake-up that the
    // next frame, finding the queue not empty, does not give: wake each reader of this
    // process that has frames waiting.
    for (auto& [index, local] : handles_) {
        const HandleSlot& slot = world_->handles[index];
        if (local.token == slot.token && slot.rx_count > 0 && local.rx_event) local.rx_event->set();
    }
    return obOK;
}

// Affects the handles open on the channel in all processes. The state is kept per handle, not in
// the channel.
std::int32_t Simulator::force_bus_off(std::int32_t channel) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    int iface = 0;
    int on_card = 0;
    if (!find_world_channel(channel, iface, on_card)) return obERR_NOTFOUND;
    for_each_open_handle(*world_, [&](int i) {
        HandleSlot& h = world_->handles[i];
        // The generation keeps out handles left over from an interface unplugged from the same
        // slot.
        if (h.interface_index == iface && h.channel_on_interface == on_card &&
            h.interface_generation == world_->interfaces[iface].generation) {
            h.forced_bus_off = 1;
            h.on_bus = 0;
        }
    });
    return obOK;
}

std::int32_t Simulator::set_clock_offset(std::int64_t offset_us) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    // Replaces the former offset rather than adding to it: 500 followed by 200 gives 200.
    world_->clock_offset_us = offset_us;
    return obOK;
}

// Copies the oldest entries still held first, and leaves the log as it is.
std::int32_t Simulator::call_log(obsim_call* out, std::int32_t max) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    if (out == nullptr || max < 0) return obERR_PARAM;
    const std::uint64_t end = world_->log_next_sequence;
    // The ring holds the last 2048 calls: with `end` at 5000, reading starts at sequence 2952,
    // which lies in slot 904.
    std::uint64_t begin = end > call_log_capacity ? end - call_log_capacity : 0;
    // Entries cleared by obsim_clear_call_log carry sequence 0 and op -1.
    std::int32_t n = 0;
    for (std::uint64_t s = begin; s < end && n < max; ++s) {
        const obsim_call& entry = world_->log[s % call_log_capacity];
        // The sequence test alone would accept a cleared entry when `s` is 0, hence the test of
        // `op`.
        if (entry.sequence != s || entry.op < 0) continue;
        out[n++] = entry;
    }
    return n;
}

// The next sequence number is left alone, so later calls continue the numbering.
std::int32_t Simulator::clear_call_log() {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    for (obsim_call& entry : world_->log) {
        entry = obsim_call{};
        entry.op = -1;
    }
    return obOK;
}

std::int32_t Simulator::open_handle_count() {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    // Done before counting, so that handles of processes that ended without closing them are not
    // included.
    reap_dead_processes();
    std::int32_t n = 0;
    for_each_open_handle(*world_, [&](int) { ++n; });
    return n;
}

}  // namespace ostbus_sim
