// Frames on the wire: how long a frame takes at the bus's bit rates, and when a queued
// frame is on the bus, one after the other.

#include <algorithm>

#include "simulator.hpp"

namespace ostbus_sim {
namespace {

// Bits on the wire, without stuffing: start of frame to interframe space.
std::int64_t frame_duration_ns(const Frame& f, std::int32_t nominal, std::int32_t data_rate) {
    const bool ext = (f.flags & obMSG_EXT) != 0;
    const std::int64_t payload = (f.flags & obMSG_RTR) ? 0 : 8 * static_cast<std::int64_t>(f.length);
    if ((f.flags & obMSG_FDF) && (f.flags & obMSG_BRS) && data_rate > 0) {
        const std::int64_t arbitration = ext ? 50 : 30;
        const std::int64_t data = payload + (f.length > 16 ? 26 : 22);
        return arbitration * 1'000'000'000 / nominal + data * 1'000'000'000 / data_rate;
    }
    const std::int64_t bits = (ext ? 67 : 47) + payload + ((f.flags & obMSG_FDF) ? 10 : 0);
    return bits * 1'000'000'000 / nominal;
}

}  // namespace

// Moves frames of one local handle from its transmit queue onto the bus; true when the
// queue became empty.
bool Simulator::pump_transmit(int index, LocalHandle& local, std::int64_t now) {
    HandleSlot& slot = world_->handles[index];
    if (local.tx.empty() || !slot.on_bus || slot.forced_bus_off) return false;
    const InterfaceSlot& iface = world_->interfaces[slot.interface_index];
    if (!iface.present || iface.generation != slot.interface_generation) return false;
    BusSlot& bus = world_->buses[iface.bus[slot.channel_on_interface]];
    while (!local.tx.empty()) {
        const Queued& q = local.tx.front();
        std::int64_t end = now;
        if (bus.wire_timing) {
            const std::int32_t nominal = iface.ean == 0 ? bus.bit_rate : slot.bit_rate;
            const std::int32_t data_rate = iface.ean == 0 ? bus.bit_rate : slot.data_bit_rate;
            const std::int64_t start = std::max(bus.busy_until_ns, q.written_ns);
            end = start + frame_duration_ns(q.frame, std::max(nominal, 1), data_rate);
            if (end > now) return false;
            bus.busy_until_ns = end;
        }
        transmit(index, q.frame, end);
        local.tx.pop_front();
    }
    notify_pending_ = true;
    return true;
}

}  // namespace ostbus_sim
