// The handles of this process: opening a channel, closing a handle, and the local
// handle table checked against the world.

#include <cstddef>
#include <cstring>

#include "handle_call.hpp"

namespace ostbus_sim {

Simulator::Resolved Simulator::resolve(obHandle handle) {
    Resolved r;
    if (handle < 0 || handle >= max_handles) return r;
    auto it = handles_.find(handle);
    if (it == handles_.end()) return r;
    HandleSlot& slot = world_->handles[handle];
    if (!slot.in_use || slot.pid != pid_ || slot.token != it->second.token) {
        retire(it->second);
        handles_.erase(it);  // dropped by a reset of the world
        return r;
    }
    r.slot = &slot;
    r.local = &it->second;
    r.index = handle;
    InterfaceSlot& iface = world_->interfaces[slot.interface_index];
    if (iface.present && iface.generation == slot.interface_generation) {
        r.iface = &iface;
        r.channel = world_channel(slot.interface_index, slot.channel_on_interface);
    }
    return r;
}

void Simulator::retire(LocalHandle& local) {
    if (!local.rx_event) return;
    local.rx_event->set();  // a waiter wakes and finds the handle closed
    retired_events_.push_back(std::move(local.rx_event));
    // A woken waiter takes its event's signal at once; the last few are enough to cover
    // that moment, and a process that opens and closes handles all the time keeps no more.
    constexpr std::size_t kept = 16;
    while (retired_events_.size() > kept) retired_events_.pop_front();
}

void Simulator::close_local_handles() {
    for (auto& [index, local] : handles_) {
        HandleSlot& slot = world_->handles[index];
        if (slot.in_use && slot.pid == pid_ && slot.token == local.token) set_in_use(*world_, index, false);
        retire(local);
    }
    handles_.clear();
}

obHandle Simulator::open(std::int32_t channel, std::int32_t flags) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    int wc = -1;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    const ChannelRef* ref = nullptr;
    if (status == obOK) {
        if (channel < 0 || channel >= static_cast<std::int32_t>(channels_.size())) {
            status = obERR_NOTFOUND;
        } else {
            ref = &channels_[channel];
            const InterfaceSlot& slot = world_->interfaces[ref->interface_index];
            if (slot.present && slot.generation == ref->generation) wc = world_channel(ref->interface_index, ref->channel);
            else status = obERR_NOCARD;
        }
    }
    if (status == obOK && !take_injection(OBSIM_OPEN_CHANNEL, wc, -1, status)) {
        const InterfaceSlot& iface = world_->interfaces[ref->interface_index];
        reap_dead_processes();
        if (iface.ean == 0 && !(flags & obOPEN_ACCEPT_VIRTUAL)) {
            status = obERR_NOTFOUND;
        } else if ((flags & obOPEN_CAN_FD) && !iface.fd_capable) {
            status = obERR_NOT_SUPPORTED;
        } else {
            int free_slot = -1;
            for (int n = 0; n < max_handles; ++n) {
                const int i = (world_->next_handle + n) % max_handles;
                const HandleSlot& h = world_->handles[i];
                if (!h.in_use) {
                    if (free_slot < 0) free_slot = i;
                    continue;
                }
                // Refused: exclusive use on either side, and init access that another handle
                // of the channel holds already (it keeps the channel's bus parameters).
                if (h.interface_index == ref->interface_index && h.interface_generation == ref->generation &&
                    h.channel_on_interface == ref->channel &&
                    ((flags & obOPEN_EXCLUSIVE) || (h.open_flags & obOPEN_EXCLUSIVE) ||
                     ((flags & obOPEN_REQUIRE_INIT_ACCESS) && h.holds_rate))) {
                    status = obERR_NO_ACCESS;
                }
            }
            if (status == obOK && free_slot < 0) status = obERR_NOHANDLES;
            if (status == obOK) {
                HandleSlot& h = world_->handles[free_slot];
                h = HandleSlot{};
                // The owner first: a slot marked in use always names a process that can
                // be found dead, whenever this one is killed.
                h.pid = pid_;
                h.pid_start_stamp = pid_start_stamp_;
                world_->next_handle = (free_slot + 1) % max_handles;
                set_in_use(*world_, free_slot, true);
                h.token = world_->next_token++;
                h.interface_index = ref->interface_index;
                h.interface_generation = ref->generation;
                h.channel_on_interface = ref->channel;
                h.open_flags = static_cast<std::uint32_t>(flags);
                h.time_scale_us = 1000;
                h.bit_rate = 500000;
                h.tseg1 = 13;
                h.tseg2 = 2;
                h.sjw = 1;
                h.samples = 1;
                h.data_bit_rate = 2000000;
                h.data_tseg1 = 29;
                h.data_tseg2 = 10;
                h.data_sjw = 10;
                LocalHandle local;
                local.token = h.token;
                handles_[free_slot] = std::move(local);
                start_pump();
                status = free_slot;
            }
        }
    }
    log_call(OBSIM_OPEN_CHANNEL, status >= 0 ? status : -1, wc, {channel, flags}, status);
    return status;
}

obStatus Simulator::close(obHandle handle) {
    return on_handle(OBSIM_CLOSE, handle, -1, {handle}, [&](Access&, Resolved& r) {
        set_in_use(*world_, r.index, false);
        retire(*r.local);
        handles_.erase(r.index);
        notify_pending_ = true;
        if (handles_.empty() && pump_wake_) pump_wake_->set();  // the pump ends with the last handle
        return obOK;
    });
}

}  // namespace ostbus_sim
