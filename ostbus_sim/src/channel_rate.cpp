// One bit rate per physical channel, as a CAN controller has: the first handle that puts
// the channel on the bus with init access sets the bus parameters, and while it is open
// the other handles of that channel (of any process) cannot change them: their settings
// have no effect and they read back the parameters in force. Every handle with init
// access that joins the channel on the bus holds the rate with it, so the rate stays
// while any of them is open.

#include "simulator.hpp"

namespace ostbus_sim {
namespace {

bool same_channel(const HandleSlot& a, const HandleSlot& b) {
    return a.interface_index == b.interface_index && a.interface_generation == b.interface_generation &&
           a.channel_on_interface == b.channel_on_interface;
}

}  // namespace

int Simulator::rate_holder(int index) {
    reap_dead_processes();  // a process that ended holds nothing
    const HandleSlot& self = world_->handles[index];
    for (int i = 0; i < max_handles; ++i) {
        if (i == index) continue;
        const HandleSlot& h = world_->handles[i];
        if (h.in_use && h.holds_rate && same_channel(h, self)) return i;
    }
    return -1;
}

void Simulator::follow_bus_params(int from, int to) {
    const HandleSlot& f = world_->handles[from];
    HandleSlot& t = world_->handles[to];
    t.bit_rate = f.bit_rate;
    t.tseg1 = f.tseg1;
    t.tseg2 = f.tseg2;
    t.sjw = f.sjw;
    t.samples = f.samples;
    t.sync_mode = f.sync_mode;
    t.data_bit_rate = f.data_bit_rate;
    t.data_tseg1 = f.data_tseg1;
    t.data_tseg2 = f.data_tseg2;
    t.data_sjw = f.data_sjw;
}

void Simulator::join_channel_rate(int index) {
    if (const int holder = rate_holder(index); holder >= 0) follow_bus_params(holder, index);
    HandleSlot& self = world_->handles[index];
    if (!(self.open_flags & obOPEN_NO_INIT_ACCESS)) self.holds_rate = 1;
}

void Simulator::spread_bus_params(int index) {
    const HandleSlot& self = world_->handles[index];
    for_each_open_handle(*world_, [&](int i) {
        const HandleSlot& h = world_->handles[i];
        if (i != index && h.on_bus && same_channel(h, self)) follow_bus_params(index, i);
    });
}

}  // namespace ostbus_sim
