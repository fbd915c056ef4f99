// The driver operations on an open handle: bus parameters, output control, I/O
// controls, bus on and off, reading and writing frames, status and handle data.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "buffer_io.hpp"
#include "handle_call.hpp"
#include "platform/handle.hpp"
#include "sim_clock.hpp"

namespace ostbus_sim {
namespace {

// CAN FD allows any length up to 8 bytes but only certain steps above that, so 12 passes and 9
// does not. The argument is a byte count, not the 4-bit length code sent on the wire.
bool valid_fd_length(std::uint32_t length) {
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
           length == 48 || length == 64;
}

// min and max must each point to six values in the same order as v. Besides the ranges, the
// segments have to add up to the bit length including the one-quantum sync segment: prop 47,
// phase1 16 and phase2 16 require tq to be 80. The prescaler test keeps the later rate division
// away from zero.
bool tq_within(const obBusParamsTq& p, const std::int32_t* min, const std::int32_t* max) {
    const std::int32_t v[6] = {p.tq, p.phase1, p.phase2, p.sjw, p.prop, p.prescaler};
    for (int i = 0; i < 6; ++i) {
        if (v[i] < min[i] || v[i] > max[i]) return false;
    }
    return p.tq == 1 + p.prop + p.phase1 + p.phase2 && p.sjw <= p.phase2 && p.prescaler > 0;
}

// The clock is a fraction times a power of ten: 80 over 1 with exponent 6 gives 80 MHz. A zero
// denominator gives 0, which the rate check in set_bus_params_tq() then refuses.
double clock_hz(const InterfaceSlot& i) {
    if (i.clock[2] == 0) return 0;
    return static_cast<double>(i.clock[1]) / i.clock[2] * std::pow(10.0, i.clock[3]);
}

}  // namespace

obStatus Simulator::set_bus_params(obHandle handle, std::int32_t bit_rate, std::uint32_t tseg1, std::uint32_t tseg2,
                                   std::uint32_t sjw, std::uint32_t samples, std::uint32_t sync_mode) {
    return on_handle(OBSIM_SET_BUS_PARAMS, handle, -1, {handle, bit_rate, tseg1, tseg2, sjw, samples, sync_mode},
                     [&](Access&, Resolved& r) -> obStatus {
                         // A handle can still resolve after its interface has gone. The operations
                         // in this file each test for that first, because r.iface is null then.
                         if (r.iface == nullptr) return obERR_NOCARD;
                         if (bit_rate <= 0 || bit_rate > 1000000 || tseg1 < 1 || tseg1 > 255 || tseg2 < 1 ||
                             tseg2 > 128 || sjw < 1 || sjw > 128 || (samples != 1 && samples != 3)) {
                             return obERR_PARAM;
                         }
                         // A negative result means that no handle holds the channel's rate.
                         // Otherwise the requested values are dropped and the call still succeeds,
                         // so obOK does not prove that they took effect; get_bus_params() shows
                         // what the handle has.
                         if (const int holder = rate_holder(r.index); holder >= 0) {
                             follow_bus_params(holder, r.index);  // the channel keeps its rate
                             return obOK;
                         }
                         HandleSlot& h = *r.slot;
                         h.bit_rate = bit_rate;
                         h.tseg1 = tseg1;
                         h.tseg2 = tseg2;
                         h.sjw = sjw;
                         h.samples = samples;
                         h.sync_mode = sync_mode;
                         spread_bus_params(r.index);
                         return obOK;
                     });
}

obStatus Simulator::set_bus_params_tq(obHandle handle, const obBusParamsTq& n, const obBusParamsTq* d) {
    const int op = d != nullptr ? OBSIM_SET_BUS_PARAMS_FD_TQ : OBSIM_SET_BUS_PARAMS_TQ;
    const obBusParamsTq z{};
    const obBusParamsTq& dd = d != nullptr ? *d : z;
    // The last logged argument packs the data phase into one integer, tq in the upper 32 bits and
    // the prescaler in the lower: tq 20 and prescaler 2 give 85899345922. The unsigned cast stops
    // a negative prescaler from spreading its sign over the upper half.
    return on_handle(op, handle, -1,
                     {handle, n.tq, n.phase1, n.phase2, n.sjw, n.prop, n.prescaler,
                      d != nullptr ? (std::int64_t{dd.tq} << 32 | static_cast<std::uint32_t>(dd.prescaler)) : 0},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         // The limits are read as groups of six in the order tq_within() expects:
                         // nominal minima from index 1, nominal maxima from 7, data minima from 13
                         // and data maxima from 19. Index 0 is not used here.
                         const std::int32_t* limits = r.iface->limits;
                         if (!tq_within(n, limits + 1, limits + 7)) return obERR_PARAM;
                         if (d != nullptr) {
                             if (!(r.slot->open_flags & obOPEN_CAN_FD)) return obERR_PARAM;
                             if (!tq_within(*d, limits + 13, limits + 19)) return obERR_PARAM;
                         }
                         const double f = clock_hz(*r.iface);
                         // The rate is the clock divided by the quanta in a bit: 80 MHz with
                         // prescaler 2 and tq 80 gives 500000 bit/s. The limit check has to come
                         // first, as it rejects a prescaler of zero.
                         const double rate = f / (static_cast<double>(n.prescaler) * n.tq);
                         // The extra half leaves room for floating-point error at exactly 1
                         // Mbit/s. The lower bound also catches the rate of 0 that comes from an
                         // unusable clock.
                         if (rate > 1000000.5 || rate < 1) return obERR_PARAM;
                         const double data_rate =
                             d != nullptr ? f / (static_cast<double>(d->prescaler) * d->tq) : 0.0;
                         if (data_rate > 8000000.5) return obERR_PARAM;
                         // This comes after validation, so bad parameters are refused even when
                         // the channel's rate is already held and they would not have been
                         // applied.
                         if (const int holder = rate_holder(r.index); holder >= 0) {
                             follow_bus_params(holder, r.index);  // the channel keeps its rate
                             return obOK;
                         }
                         HandleSlot& h = *r.slot;
                         h.bit_rate = static_cast<std::int32_t>(std::lround(rate));
                         // The slot stores the two-segment form, where tseg1 covers everything
                         // between the sync segment and the sample point: prop 47 and phase1 16
                         // become 63. The data fields change only when a data phase was given.
                         h.tseg1 = static_cast<std::uint32_t>(n.prop + n.phase1);
                         h.tseg2 = static_cast<std::uint32_t>(n.phase2);
                         h.sjw = static_cast<std::uint32_t>(n.sjw);
                         h.samples = 1;
                         h.sync_mode = 0;
                         if (d != nullptr) {
                             h.data_bit_rate = static_cast<std::int32_t>(std::lround(data_rate));
                             h.data_tseg1 = static_cast<std::uint32_t>(d->prop + d->phase1);
                             h.data_tseg2 = static_cast<std::uint32_t>(d->phase2);
                             h.data_sjw = static_cast<std::uint32_t>(d->sjw);
                         }
                         spread_bus_params(r.index);
                         return obOK;
                     });
}

// Each output pointer may be null, and a null one is skipped. The data phase can be read only
// through a handle opened with obOPEN_CAN_FD, and it leaves samples and sync_mode unwritten.
obStatus Simulator::get_bus_params(obHandle handle, bool data_phase, std::int32_t* bit_rate, std::uint32_t* tseg1,
                                   std::uint32_t* tseg2, std::uint32_t* sjw, std::uint32_t* samples,
                                   std::uint32_t* sync_mode) {
    return on_handle(data_phase ? OBSIM_GET_BUS_PARAMS_FD : OBSIM_GET_BUS_PARAMS, handle, -1, {handle},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         // A handle that does not hold the channel's rate reads the one in force.
                         if (!r.slot->holds_rate) {
                             if (const int holder = rate_holder(r.index); holder >= 0) follow_bus_params(holder, r.index);
                         }
                         const HandleSlot& h = *r.slot;
                         if (data_phase) {
                             if (!(h.open_flags & obOPEN_CAN_FD)) return obERR_PARAM;
                             if (bit_rate) *bit_rate = h.data_bit_rate;
                             if (tseg1) *tseg1 = h.data_tseg1;
                             if (tseg2) *tseg2 = h.data_tseg2;
                             if (sjw) *sjw = h.data_sjw;
                             return obOK;
                         }
                         if (bit_rate) *bit_rate = h.bit_rate;
                         if (tseg1) *tseg1 = h.tseg1;
                         if (tseg2) *tseg2 = h.tseg2;
                         if (sjw) *sjw = h.sjw;
                         if (samples) *samples = h.samples;
                         if (sync_mode) *sync_mode = h.sync_mode;
                         return obOK;
                     });
}

obStatus Simulator::output_control(obHandle handle, std::uint32_t driver_type) {
    return on_handle(OBSIM_SET_BUS_OUTPUT_CONTROL, handle, -1, {handle, driver_type},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         if (driver_type != obDRIVER_SILENT && driver_type != obDRIVER_NORMAL) return obERR_PARAM;
                         // This only records the mode. write() looks at the flag and accepts a
                         // valid frame from a silent handle without queueing it.
                         r.slot->silent = driver_type == obDRIVER_SILENT ? 1 : 0;
                         return obOK;
                     });
}

obStatus Simulator::io_ctl(obHandle handle, std::uint32_t function, void* buffer, std::uint32_t size) {
    std::uint32_t value = 0;
    // The value is read before on_handle() so that it can go into the logged arguments. For
    // obIOCTL_GET_EVENTHANDLE the buffer is an output, so its contents are not read.
    const bool has_value = function != obIOCTL_GET_EVENTHANDLE && get(buffer, size, value);
    return on_handle(OBSIM_IO_CTL, handle, static_cast<int>(function), {handle, function, size, value},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         HandleSlot& h = *r.slot;
                         switch (function) {
                             case obIOCTL_GET_EVENTHANDLE: {
                                 if (buffer == nullptr || size < sizeof(platform::NativeHandle)) return obERR_PARAM;
                                 // The event is created on the first request and reused
                                 // afterwards, so repeated requests through the same local state
                                 // yield the same native handle. That state keeps ownership; the
                                 // caller receives only the handle value.
                                 if (!r.local->rx_event) {
                                     auto event = platform::Event::create();
                                     if (!event) return obERR_NOMEM;  // out of files
                                     r.local->rx_event = std::make_shared<platform::Event>(std::move(*event));
                                     // Frames that arrived before the event existed could not
                                     // signal it. Without this, a caller that waits before reading
                                     // would sleep although frames are queued.
                                     if (h.rx_count > 0) r.local->rx_event->set();
                                 }
                                 const platform::NativeHandle native = r.local->rx_event->handle();
                                 std::memcpy(buffer, &native, sizeof native);
                                 return obOK;
                             }
                             case obIOCTL_SET_TIMER_SCALE:
                                 // Zero is refused because read() divides timestamps by this
                                 // scale.
                                 if (!has_value || value == 0) return obERR_PARAM;
                                 h.time_scale_us = value;
                                 return obOK;
                             case obIOCTL_SET_TXACK:
                                 if (!has_value) return obERR_PARAM;
                                 h.txack = value != 0;
                                 return obOK;
                             case obIOCTL_SET_LOCAL_TXACK:
                                 if (!has_value) return obERR_PARAM;
                                 h.local_txack = value != 0;
                                 return obOK;
                             case obIOCTL_SET_LOCAL_TXECHO:
                                 if (!has_value) return obERR_PARAM;
                                 h.local_echo = value != 0;
                                 return obOK;
                             default:
                                 return obERR_NOT_IMPLEMENTED;
                         }
                     });
}

obStatus Simulator::bus_on_off(obHandle handle, bool on) {
    return on_handle(on ? OBSIM_BUS_ON : OBSIM_BUS_OFF, handle, -1, {handle}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        // The handle joins the channel's rate before it is marked as on the bus and before queued
        // frames are pumped.
        if (on) join_channel_rate(r.index);
        r.slot->on_bus = on ? 1 : 0;
        if (on) {
            // Going on the bus ends a forced bus-off. Going off does not clear the mark, so
            // read_status() keeps reporting obSTAT_BUS_OFF after a plain bus off.
            r.slot->forced_bus_off = 0;
            // Frames queued while off the bus cannot have started before now.
            const std::int64_t now = now_ns();
            for (Queued& q : r.local->tx) q.written_ns = std::max(q.written_ns, now);
            // Wire-timed frames left queued go when the pump finds them due.
            if (!pump_transmit(r.index, *r.local, now) && !r.local->tx.empty() && pump_wake_) pump_wake_->set();
        }
        return obOK;
    });
}

obStatus Simulator::read(obHandle handle, std::uint32_t* id, void* data, std::uint32_t* dlc, std::uint32_t* flags,
                         std::uint32_t* time, std::optional<std::uint32_t> timeout_ms) {
    // Only a read that may wait needs the clock.
    const std::int64_t wait_ns = static_cast<std::int64_t>(timeout_ms.value_or(0)) * 1'000'000;
    // The deadline is fixed before on_handle() acquires access, so time spent waiting for the
    // locks counts against the timeout. The 64-bit arithmetic matters: 5000 ms is 5,000,000,000
    // ns, more than 32 bits can hold.
    const std::int64_t deadline = wait_ns > 0 ? now_ns() + wait_ns : 0;
    const int op = timeout_ms ? OBSIM_READ_WAIT : OBSIM_READ;
    return on_handle(op, handle, -1, {handle, timeout_ms.value_or(0)}, [&](Access& access, Resolved& r) -> obStatus {
        // Each pass starts from the handle's present state, because the interface or the handle
        // itself may go away during a wait. A queued frame is checked before the deadline, so one
        // that arrives just as time runs out is still delivered.
        for (;;) {
            if (r.iface == nullptr) return obERR_NOCARD;
            HandleSlot& h = *r.slot;
            if (h.rx_count > 0) {
                const Frame& f = world_->rx_rings[r.index].frames[h.rx_head];
                if (id) *id = f.id;
                if (dlc) *dlc = f.dlc;
                if (flags) *flags = f.flags;
                // The stored time is in microseconds: with a scale of 1000, 1,234,567 becomes
                // 1234. The result is cut to 32 bits, so with a scale of 1 it wraps after about 71
                // minutes.
                if (time) *time = static_cast<std::uint32_t>(f.time_us / std::max<std::uint32_t>(h.time_scale_us, 1));
                // The copy follows the stored length and not the reported dlc, which can be
                // larger, as in a remote frame that has a dlc but no data. The caller's buffer
                // must have room for the frame's length.
                if (data) std::memcpy(data, f.data, std::min<std::uint32_t>(f.length, max_data));
                // The status tells of a loss until the frame that carries it is read, and
                // of a later loss that no frame carries yet.
                if (f.flags & obMSG_SW_OVERRUN) h.overrun = h.rx_lost != 0 ? 1 : 0;
                // The head moves only after the outputs are copied, since f refers into the ring.
                // It wraps from rx_capacity - 1 to 0.
                h.rx_head = (h.rx_head + 1) % rx_capacity;
                --h.rx_count;
                return obOK;
            }
            // Testing wait_ns first spares a non-waiting read the clock call. on_handle() leaves
            // this result out of the call log, so polling an empty queue does not fill it.
            if (wait_ns == 0 || now_ns() >= deadline) return obERR_NOMSG;
            wait_until(access, deadline);
            if (access.status != obOK) return access.status;
            // What r pointed to before the wait may be stale, so the handle is resolved again
            // before anything is used. Access has to be checked first, because resolving depends
            // on it.
            r = resolve(handle);
            if (r.slot == nullptr) return obERR_INVHANDLE;
        }
    });
}

obStatus Simulator::write(obHandle handle, std::uint32_t id, const void* data, std::uint32_t dlc, std::uint32_t flags) {
    return on_handle(OBSIM_WRITE, handle, -1, {handle, id, dlc, flags}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        HandleSlot& h = *r.slot;
        const bool fd = (flags & obMSG_FDF) != 0;
        // An extended identifier has 29 bits and a standard one 11, so 0x800 is accepted only with
        // obMSG_EXT.
        if ((flags & obMSG_EXT) ? id > 0x1FFFFFFF : id > 0x7FF) return obERR_PARAM;
        std::uint32_t length = 0;
        if (fd) {
            // For an FD frame dlc is the byte count itself, so it must be one of the valid
            // lengths. Remote frames do not exist in CAN FD.
            if (!(h.open_flags & obOPEN_CAN_FD) || !valid_fd_length(dlc) || (flags & obMSG_RTR)) return obERR_PARAM;
            length = dlc;
        } else {
            // A classic frame carries at most 8 bytes, but its 4-bit code can go up to 15. With
            // obOPEN_ACCEPT_LARGE_DLC, a dlc of 12 is kept as 12 in the frame while the length
            // becomes 8. A remote frame keeps its dlc and has length 0.
            if (dlc > 15 || (dlc > 8 && !(h.open_flags & obOPEN_ACCEPT_LARGE_DLC))) return obERR_PARAM;
            if (flags & obMSG_BRS) return obERR_PARAM;
            length = (flags & obMSG_RTR) ? 0 : std::min<std::uint32_t>(dlc, 8);
        }
        if (length > 0 && data == nullptr) return obERR_PARAM;
        // This stands after the argument checks, so a silent handle still gets obERR_PARAM for a
        // malformed frame.
        if (h.silent) return obOK;  // a listening node sends nothing
        if (r.local->tx.size() >= static_cast<std::size_t>(tx_capacity)) return obERR_TXBUFOFL;
        Queued q{};
        q.frame.id = id;
        q.frame.dlc = dlc;
        q.frame.flags = flags;
        q.frame.length = length;
        if (length > 0) std::memcpy(q.frame.data, data, length);
        q.written_ns = now_ns();
        // This has to be read before push_back(), after which the queue is no longer empty and the
        // pump would not be woken for a first frame.
        const bool was_empty = r.local->tx.empty();
        r.local->tx.push_back(q);
        const BusSlot& bus = world_->buses[r.iface->bus[h.channel_on_interface]];
        if (bus.wire_timing) {
            // Behind a queued frame the pump is already due at that frame's end; the first
            // frame of the queue tells it when to come.
            if (was_empty && pump_wake_) pump_wake_->set();
        } else {
            pump_transmit(r.index, *r.local, q.written_ns);
        }
        return obOK;
    });
}

// Success means that this handle's transmit queue is empty. The queue is tested before the
// deadline, so a timeout of 0 works as a poll: obOK when nothing is queued, obERR_TIMEOUT
// otherwise. After each wait the handle is resolved again, as in read().
obStatus Simulator::write_sync(obHandle handle, std::uint32_t timeout_ms) {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms) * 1'000'000;
    return on_handle(OBSIM_WRITE_SYNC, handle, -1, {handle, timeout_ms}, [&](Access& access, Resolved& r) -> obStatus {
        for (;;) {
            if (r.iface == nullptr) return obERR_NOCARD;
            if (r.local->tx.empty()) return obOK;
            if (now_ns() >= deadline) return obERR_TIMEOUT;
            wait_until(access, deadline);
            if (access.status != obOK) return access.status;
            r = resolve(handle);
            if (r.slot == nullptr) return obERR_INVHANDLE;
        }
    });
}

obStatus Simulator::read_status(obHandle handle, std::uint32_t* flags) {
    return on_handle(OBSIM_READ_STATUS, handle, -1, {handle}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        if (flags == nullptr) return obERR_PARAM;
        const HandleSlot& h = *r.slot;
        std::uint32_t s = 0;
        // A forced bus-off outranks on_bus, so a handle that went on the bus earlier does not
        // report error active as well. A handle that is merely off the bus sets neither bit.
        if (h.forced_bus_off) s |= obSTAT_BUS_OFF;
        else if (h.on_bus) s |= obSTAT_ERROR_ACTIVE;
        if (!r.local->tx.empty()) s |= obSTAT_TX_PENDING;
        if (h.rx_count > 0) s |= obSTAT_RX_PENDING;
        if (h.overrun) s |= obSTAT_SW_OVERRUN;
        *flags = s;
        return obOK;
    });
}

obStatus Simulator::handle_data(obHandle handle, std::int32_t item, void* buffer, std::uint32_t size) {
    return on_handle(OBSIM_GET_HANDLE_DATA, handle, item, {handle, item, size}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        bool ok = false;
        switch (item) {
            case obHANDLEDATA_CAPABILITIES: ok = put(buffer, size, r.iface->capabilities); break;
            case obHANDLEDATA_FIRMWARE_VERSION: ok = put(buffer, size, r.iface->firmware_version); break;
            case obHANDLEDATA_BUS_TYPE: ok = put(buffer, size, r.iface->bus_type); break;
            case obHANDLEDATA_CLOCK_INFO: ok = put(buffer, size, r.iface->clock); break;
            // An unknown item returns directly, which keeps it apart from a known item whose
            // buffer does not fit; that one ends as obERR_PARAM below.
            default: return obERR_NOT_IMPLEMENTED;
        }
        return ok ? obOK : obERR_PARAM;
    });
}

}  // namespace ostbus_sim
