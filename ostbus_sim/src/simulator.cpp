/*
 * Simulates a CAN driver whose interfaces, buses, handles and call log live in a shared memory
 * mapping, so that several processes meet on the same simulated buses. Operations take the
 * process's own mutex first and the world's named mutex second, then work on the mapping; calls on
 * a handle go through one common path that resolves the handle, applies injected statuses and logs
 * the result. Written frames wait in a queue of the writing process until they are moved onto the
 * bus and copied into the receivers' shared queues. A pump thread per process handles timed frames
 * and wakes readers for frames delivered by other processes.
 */
#include "simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "error_texts.hpp"
#include "platform/clock.hpp"
#include "platform/handle.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"
#include "world_config.hpp"

namespace ostbus_sim {
namespace {

// Processes meet through these two names: those using the same pair share one world, and the mutex
// guards the contents of the mapping.
constexpr char world_name[] = "ostbus_sim_world";
constexpr char world_mutex_name[] = "ostbus_sim_world_mutex";
// Both intervals are in nanoseconds: the pump makes a pass at least about every 1 ms, which bounds
// how late it notices a frame from another process, and reaps dead processes every 100 ms, roughly
// once in a hundred passes.
constexpr std::int64_t pump_interval_ns = 1'000'000;
constexpr std::int64_t reap_interval_ns = 100'000'000;
constexpr std::int32_t driver_version = 0x0502;

// Flags a writer may give that travel with the frame.
constexpr std::uint32_t frame_flags = obMSG_RTR | obMSG_STD | obMSG_EXT | obMSG_FDF | obMSG_BRS | obMSG_ESI;

// Wire timing stores this value in busy_until_ns, which other processes compare with their own
// readings, so the clock has to be one that all processes on the machine share.
std::int64_t now_ns() { return platform::monotonic_now().count(); }

// Takes a length in bytes, not a four-bit length code: 12 is valid and means twelve bytes, while 9
// is refused.
bool valid_fd_length(std::uint32_t length) {
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
           length == 48 || length == 64;
}

// Bits on the wire, without stuffing: start of frame to interframe space.
std::int64_t frame_duration_ns(const Frame& f, std::int32_t nominal, std::int32_t data_rate) {
    // The length comes from the identifier format, the payload and, with bit rate switching, two
    // rates. A standard frame of 8 bytes at 500000 bit/s has 47 + 64 = 111 bits and takes 222000
    // ns. The nominal rate is a divisor, so the caller must pass at least 1.
    const bool ext = (f.flags & obMSG_EXT) != 0;
    const std::int64_t payload = (f.flags & obMSG_RTR) ? 0 : 8 * static_cast<std::int64_t>(f.length);
    if ((f.flags & obMSG_FDF) && (f.flags & obMSG_BRS) && data_rate > 0) {
        // With bit rate switching the two parts are timed apart. A standard frame of 64 bytes at
        // 500000 and 2000000 bit/s takes 30 bits, or 60000 ns, plus 512 + 26 = 538 bits, or 269000
        // ns: 329000 ns together. Payloads above 16 bytes count 4 bits more, as they carry a
        // longer checksum.
        const std::int64_t arbitration = ext ? 50 : 30;
        const std::int64_t data = payload + (f.length > 16 ? 26 : 22);
        return arbitration * 1'000'000'000 / nominal + data * 1'000'000'000 / data_rate;
    }
    const std::int64_t bits = (ext ? 67 : 47) + payload + ((f.flags & obMSG_FDF) ? 10 : 0);
    return bits * 1'000'000'000 / nominal;
}

// Copies a value out to the caller's untyped buffer. A larger buffer is accepted and just
// sizeof(T) bytes are written; a null or short one is left untouched and gives false, which
// callers turn into obERR_PARAM. Given an array, T is the array type, so the whole array is
// copied. memcpy spares the caller any alignment rule.
template <typename T>
bool put(void* buffer, std::uint32_t size, const T& value) {
    if (buffer == nullptr || size < sizeof(T)) return false;
    std::memcpy(buffer, &value, sizeof(T));
    return true;
}

// The reverse of put: reads a value from the caller's buffer, and leaves `value` as it was when
// the buffer is null or too short.
template <typename T>
bool get(const void* buffer, std::uint32_t size, T& value) {
    if (buffer == nullptr || size < sizeof(T)) return false;
    std::memcpy(&value, buffer, sizeof(T));
    return true;
}

// `ok` tells whether the file could be opened, which an empty result alone would not: an empty
// file also gives an empty string.
std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks one set of bit timing values against inclusive limits. Both limit arrays must hold six
// entries in the order of `v`: tq, phase1, phase2, sjw, prop, prescaler.
bool tq_within(const obBusParamsTq& p, const std::int32_t* min, const std::int32_t* max) {
    const std::int32_t v[6] = {p.tq, p.phase1, p.phase2, p.sjw, p.prop, p.prescaler};
    for (int i = 0; i < 6; ++i) {
        if (v[i] < min[i] || v[i] > max[i]) return false;
    }
    // The parts must add up to the whole bit, with one quantum for the synchronisation segment:
    // prop 5, phase1 8 and phase2 2 need tq 16. The prescaler must be positive because the caller
    // divides by it.
    return p.tq == 1 + p.prop + p.phase1 + p.phase2 && p.sjw <= p.phase2 && p.prescaler > 0;
}

// The clock is stored as a fraction with a power of ten: 80, 1 and 6 in entries 1 to 3 give 80 / 1
// * 10^6 = 80 MHz. A zero denominator gives 0 Hz, which set_bus_params_tq then refuses, as the
// resulting rate is below 1.
double clock_hz(const InterfaceSlot& i) {
    if (i.clock[2] == 0) return 0;
    return static_cast<double>(i.clock[1]) / i.clock[2] * std::pow(10.0, i.clock[3]);
}

}  // namespace

// One simulator serves the whole process; the language makes the first call's initialisation of
// the local static safe against other threads calling at the same time.
Simulator& Simulator::instance() {
    // Never destroyed: other libraries may still call the driver from their own
    // clean-up at process exit, and the shared objects go with the process anyway.
    static Simulator* sim = new Simulator();
    return *sim;
}

// ---- locking and the world ----

bool Simulator::open_world(Access& access) {
    // The early return takes no named lock, so this is meant for the first access of the process,
    // with its mutex held. On success the named lock is left held in `access`; on failure world_
    // stays null, the caller drops what was locked, and the next acquire tries again.
    if (world_ != nullptr) return true;
    pid_ = platform::current_process_id();
    auto mutex = platform::NamedMutex::open(world_mutex_name);
    if (!mutex) return false;
    world_mutex_.emplace(std::move(*mutex));
    // The lock is taken before the mapping is opened, so one process at a time can find the world
    // uninitialised and fill it. Another process that opens it meanwhile waits here and then sees
    // the finished contents.
    auto held = platform::lock(*world_mutex_);
    if (!held) return false;
    access.named.emplace(std::move(*held));
    auto mapping = platform::NamedMapping::open_or_create(world_name, sizeof(World));
    if (!mapping) return false;
    mapping_.emplace(std::move(*mapping));
    world_ = static_cast<World*>(mapping_->data());
    // A newly created mapping is filled with zeros and fails this test, as does one left with
    // another layout. The process that gets here configures the world for all; later processes
    // take it as it is, whatever their own OSTBUS_SIM_CONFIG says.
    if (world_->magic != world_magic || world_->layout_version != world_layout_version) {
        std::memset(static_cast<void*>(world_), 0, sizeof(World));
        world_->magic = world_magic;
        world_->layout_version = world_layout_version;
        world_->next_token = 1;
        std::string text(default_config());
        std::string error;
        bool ok = true;
        if (auto path = platform::environment("OSTBUS_SIM_CONFIG"); path && !path->empty()) {
            text = read_file(*path, ok);
            if (!ok) error = "cannot read " + *path;
        }
        if (ok && !configure_world(*world_, text, error)) ok = false;
        // A bad configuration does not make opening fail: the world stays usable for the control
        // calls, and driver calls that check config_status report the error until a reset supplies
        // a valid configuration.
        world_->config_status = ok ? obOK : obERR_CONFIG;
        if (!ok) std::fprintf(stderr, "ostbus32 simulation: invalid configuration: %s\n", error.c_str());
    }
    return true;
}

// Begins an access to the world. The process's mutex comes first and the named one second, an
// order that must be kept wherever both are taken, or two threads could block each other. On
// failure `status` is set and the world must not be touched, but the local mutex is still held,
// which the pump relies on when it ends. The locks are let go of when the returned object goes out
// of scope.
Simulator::Access Simulator::acquire() {
    Access access;
    access.local = std::unique_lock(mutex_);
    if (world_ == nullptr) {
        if (!open_world(access)) {
            access.named.reset();
            access.status = obERR_INTERNAL;
        }
        return access;
    }
    if (!relock(access)) access.status = obERR_INTERNAL;
    return access;
}

// Takes just the named lock, for callers that already hold the process's mutex, and needs
// world_mutex_ to have been opened before.
bool Simulator::relock(Access& access) {
    auto held = platform::lock(*world_mutex_);
    if (!held) return false;
    access.named.emplace(std::move(*held));
    return true;
}

// Gives up both locks while sleeping, so that writers, the pump and other processes can go on, and
// takes them again in the usual order. One call sleeps at most 50 ms: a deadline 120 ms away takes
// up to three calls, of 50, 50 and 20 ms. Callers must therefore loop, check `status`, and resolve
// their handle again, since slots and map entries may have changed meanwhile.
void Simulator::wait_until(Access& access, std::int64_t deadline_ns) {
    access.named.reset();
    const auto wait = std::chrono::nanoseconds(std::max<std::int64_t>(0, deadline_ns - now_ns()));
    changed_.wait_for(access.local, std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(50)));
    if (!relock(access)) access.status = obERR_INTERNAL;
}

// World channel numbers run through the present interfaces in slot order. With two channels in
// slot 0, slot 1 empty and one channel in slot 2, channel 0 of slot 2 has number 2. Removing an
// interface thus shifts the numbers behind it. An absent interface gives -1.
int Simulator::world_channel(int interface_index, int channel) const {
    int number = 0;
    for (int i = 0; i < max_interfaces; ++i) {
        const InterfaceSlot& slot = world_->interfaces[i];
        if (!slot.present) continue;
        if (i == interface_index) return number + channel;
        number += static_cast<int>(slot.channel_count);
    }
    return -1;
}

// The inverse of world_channel: with two channels in slot 0 and one in slot 2, number 2 gives slot
// 2, channel 0. The outputs are written just on success.
bool Simulator::find_world_channel(int channel, int& interface_index, int& channel_on_interface) const {
    int number = 0;
    for (int i = 0; i < max_interfaces; ++i) {
        const InterfaceSlot& slot = world_->interfaces[i];
        if (!slot.present) continue;
        if (channel < number + static_cast<int>(slot.channel_count)) {
            // Catches negative numbers, which would otherwise pass the upper bound test at the
            // first present interface and give a negative channel.
            if (channel < number) return false;
            interface_index = i;
            channel_on_interface = channel - number;
            return true;
        }
        number += static_cast<int>(slot.channel_count);
    }
    return false;
}

// Turns a handle number into pointers, with both locks held. A null `slot` means the handle is not
// valid in this process; a set `slot` with a null `iface` means the handle is still open but its
// interface has gone or been replaced. The pointers hold until the locks are let go of or the
// handle is erased.
Simulator::Resolved Simulator::resolve(obHandle handle) {
    Resolved r;
    if (handle < 0 || handle >= max_handles) return r;
    auto it = handles_.find(handle);
    if (it == handles_.end()) return r;
    HandleSlot& slot = world_->handles[handle];
    // Slot numbers are reused, so the number alone proves nothing: the token shows whether the
    // slot still belongs to this very opening. If not, the local half is dropped here, at the
    // first use after the slot was lost.
    if (!slot.in_use || slot.pid != pid_ || slot.token != it->second.token) {
        retire(it->second);
        handles_.erase(it);  // dropped by a reset of the world
        return r;
    }
    r.slot = &slot;
    r.local = &it->second;
    r.index = handle;
    InterfaceSlot& iface = world_->interfaces[slot.interface_index];
    // The generation tells the interface the handle was opened on from a later one placed in the
    // same slot.
    if (iface.present && iface.generation == slot.interface_generation) {
        r.iface = &iface;
        r.channel = world_channel(slot.interface_index, slot.channel_on_interface);
    }
    return r;
}

// Looks for an armed injection and uses up one of its counts; true means the caller must skip the
// operation and report `status`, which may even be obOK. In an injection -1 stands for any channel
// or item. A caller that passes -1 because it has none matches just those wildcards. If several
// fit, the first in array order is taken; if none does, `status` stays unchanged.
bool Simulator::take_injection(int op, int channel, int item, obStatus& status) {
    for (Injection& inj : world_->injections) {
        if (inj.remaining <= 0) continue;
        if (inj.op != OBSIM_ANY_OP && inj.op != op) continue;
        if (inj.channel != -1 && inj.channel != channel) continue;
        if (inj.item != -1 && inj.item != item) continue;
        --inj.remaining;
        status = inj.status;
        return true;
    }
    return false;
}

// Writes into a ring: call number s lands at s modulo the capacity and replaces the call made one
// capacity earlier. The number is stored with the entry so that call_log can tell whose data a
// position holds. Arguments beyond the eighth are dropped. Both locks must be held, as all
// processes share the counter.
void Simulator::log_call(int op, obHandle handle, int channel, std::initializer_list<std::int64_t> args,
                         obStatus status) {
    const std::uint64_t sequence = world_->log_next_sequence++;
    obsim_call& entry = world_->log[sequence % call_log_capacity];
    entry = obsim_call{};
    entry.sequence = sequence;
    entry.pid = pid_;
    entry.op = op;
    entry.handle = handle;
    entry.channel = channel;
    entry.status = status;
    int n = 0;
    for (std::int64_t a : args) {
        if (n == 8) break;
        entry.args[n++] = a;
    }
    entry.arg_count = n;
}

// Builds this process's own snapshot of the channels; a position in it is the channel number that
// callers of open and channel_data pass. Interfaces added or removed later change nothing here
// until the list is rebuilt, and the stored generation lets those calls see that an entry has gone
// stale. Open handles do not depend on the list.
void Simulator::refresh_channel_list() {
    channels_.clear();
    for (int i = 0; i < max_interfaces; ++i) {
        const InterfaceSlot& slot = world_->interfaces[i];
        if (!slot.present) continue;
        for (std::uint32_t c = 0; c < slot.channel_count; ++c) {
            channels_.push_back({i, slot.generation, static_cast<int>(c)});
        }
    }
}

// Frees the slots of processes that ended without closing their handles; otherwise they would
// count as open, use up slots and block exclusive opening. Clearing in_use is enough, since open
// prepares a slot anew before using it.
void Simulator::reap_dead_processes() {
    for (HandleSlot& slot : world_->handles) {
        if (slot.in_use && slot.pid != pid_ && !platform::process_alive(slot.pid)) slot.in_use = 0;
    }
}

// The event outlives its handle for a while because a thread may still be waiting on the native
// handle given out by io_ctl. It is signalled first, then moved to a list from which the oldest
// are destroyed.
void Simulator::retire(LocalHandle& local) {
    if (!local.rx_event) return;
    local.rx_event->set();  // a waiter wakes and finds the handle closed
    retired_events_.push_back(std::move(*local.rx_event));
    // An optional that was moved from still counts as holding a value; the reset makes later tests
    // of rx_event see that there is none.
    local.rx_event.reset();
    constexpr std::size_t kept = 2 * max_handles;
    while (retired_events_.size() > kept) retired_events_.pop_front();
}

// Must run with both locks held. The events are kept in the retired list, so a waiter on one of
// them still wakes.
void Simulator::close_local_handles() {
    for (auto& [index, local] : handles_) {
        HandleSlot& slot = world_->handles[index];
        // After a reset by another process the slot may already belong to someone else, so it is
        // freed just when pid and token still match this handle.
        if (slot.in_use && slot.pid == pid_ && slot.token == local.token) slot.in_use = 0;
        retire(local);
    }
    handles_.clear();
}

// The common path of calls that name a handle: lock, check configuration, initialisation and
// handle, try an injection, and only then run `body`. An invalid handle thus uses up no injection.
// `body` runs with both locks held and may give them up through wait_until, after which it must
// resolve `r` again. `item` serves just to match injections.
template <typename Body>
obStatus Simulator::on_handle(int op, obHandle handle, int item, std::initializer_list<std::int64_t> args,
                              Body&& body) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = obOK;
    int channel = -1;
    if (world_->config_status != obOK) {
        status = world_->config_status;
    } else if (!initialized_) {
        status = obERR_NOTINITIALIZED;
    } else {
        Resolved r = resolve(handle);
        channel = r.channel;
        if (r.slot == nullptr) {
            status = obERR_INVHANDLE;
        } else if (!take_injection(op, channel, item, status)) {
            status = body(access, r);
        }
    }
    // A body that waited may have failed to get the named lock back. Without it the shared log
    // must not be written, so the call goes unlogged.
    if (access.named) {
        // Polling an empty queue would quickly push the other calls out of the ring, so reads that
        // found nothing are not logged.
        const bool quiet_read = (op == OBSIM_READ || op == OBSIM_READ_WAIT) && status == obERR_NOMSG;
        if (!quiet_read) log_call(op, handle, channel, args, status);
    }
    // Deliveries, closes and emptied transmit queues just set the flag; the waiters are woken once
    // here, however many such changes the call made.
    if (notify_pending_) {
        notify_pending_ = false;
        changed_.notify_all();
    }
    return status;
}

// ---- frames on the bus ----

std::int64_t Simulator::world_time_us() const { return now_ns() / 1000 + world_->clock_offset_us; }

// Puts one frame into a handle's receive queue, whichever process owns the handle. The named lock
// must be held, and the process's mutex too, as the local handle table is searched.
void Simulator::deliver(int index, const Frame& frame) {
    HandleSlot& slot = world_->handles[index];
    // The sequence moves on even if the frame is then dropped for lack of room, so the owner's
    // pump notices the delivery by comparing it with seen_sequence.
    ++slot.rx_sequence;
    if (slot.rx_count >= rx_capacity) {
        ++slot.rx_lost;
        slot.overrun = 1;
    } else {
        // The queue is a ring: the next free place is head plus count, wrapped at the capacity.
        // With the head on the last place and one frame stored, the new frame goes to place 0.
        Frame& stored = slot.rx[(slot.rx_head + slot.rx_count) % rx_capacity];
        stored = frame;
        // The loss is reported on the first frame stored after the gap. If three frames found the
        // queue full and the reader then takes one, the next frame gets the flag and the count of
        // lost frames starts again from 0.
        if (slot.rx_lost != 0) {
            stored.flags |= obMSG_SW_OVERRUN;
            slot.rx_lost = 0;
        }
        ++slot.rx_count;
    }
    // A handle of this process is woken at once, and seen_sequence is brought level so that the
    // pump does not wake it again. For another process's handle nothing more can be done here: its
    // event is known to that process alone, whose pump finds the changed sequence.
    if (slot.pid == pid_) {
        auto it = handles_.find(index);
        if (it != handles_.end() && it->second.token == slot.token) {
            it->second.seen_sequence = slot.rx_sequence;
            if (it->second.rx_event) it->second.rx_event->set();
            notify_pending_ = true;
        }
    }
}

// Delivers one finished frame to the open handles that hear it. The frame is taken by value
// because its time and flags are rewritten: end_ns becomes microseconds plus the world's clock
// offset, and flags that a writer may not set are masked out. The caller has checked that the
// writer is on the bus and its interface present.
void Simulator::transmit(int writer, Frame frame, std::int64_t end_ns) {
    const HandleSlot& w = world_->handles[writer];
    const InterfaceSlot& wi = world_->interfaces[w.interface_index];
    const int bus = wi.bus[w.channel_on_interface];
    const bool writer_virtual = wi.ean == 0;
    frame.time_us = static_cast<std::uint64_t>(end_ns / 1000 + world_->clock_offset_us);
    frame.flags &= frame_flags;
    if (!(frame.flags & obMSG_EXT)) frame.flags |= obMSG_STD;

    bool acknowledged = false;
    for (int r = 0; r < max_handles; ++r) {
        if (r == writer) continue;
        const HandleSlot& h = world_->handles[r];
        if (!h.in_use || !h.on_bus || h.forced_bus_off) continue;
        const InterfaceSlot& ri = world_->interfaces[h.interface_index];
        if (!ri.present || ri.generation != h.interface_generation) continue;
        const bool same_channel = h.interface_index == w.interface_index &&
                                  h.channel_on_interface == w.channel_on_interface;
        // Other handles on the writer's own channel get the frame just when they asked for local
        // echo, marked as such. They do not count as an acknowledgement, because no other node
        // received the frame.
        if (same_channel) {
            if (h.local_echo) {
                Frame copy = frame;
                copy.flags |= obMSG_LOCAL_TXACK;
                deliver(r, copy);
            }
            continue;
        }
        if (ri.bus[h.channel_on_interface] != bus) continue;
        // Rates matter between two physical channels alone; if either side is virtual they count
        // as equal. On a mismatch, such as 500000 against 250000, the receiver gets an error frame
        // with the same time instead of the data.
        const bool rates_match = writer_virtual || ri.ean == 0 || h.bit_rate == w.bit_rate;
        if (rates_match) {
            deliver(r, frame);
            // A silent receiver gets the frame but does not acknowledge it. If nobody else on the
            // bus does, the writer sees no obMSG_TXACK frame.
            if (!h.silent) acknowledged = true;
        } else {
            Frame error{};
            error.flags = obMSG_ERROR_FRAME;
            error.time_us = frame.time_us;
            deliver(r, error);
        }
    }
    if (acknowledged && w.txack) {
        Frame ack = frame;
        ack.flags |= obMSG_TXACK;
        deliver(writer, ack);
    }
}

// Moves frames of one local handle from its transmit queue onto the bus; true when the
// queue became empty.
bool Simulator::pump_transmit(int index, LocalHandle& local, std::int64_t now) {
    HandleSlot& slot = world_->handles[index];
    // A handle that is off the bus or forced off it keeps its frames queued; they go out after
    // bus_on_off puts it on the bus.
    if (local.tx.empty() || !slot.on_bus || slot.forced_bus_off) return false;
    const InterfaceSlot& iface = world_->interfaces[slot.interface_index];
    if (!iface.present || iface.generation != slot.interface_generation) return false;
    BusSlot& bus = world_->buses[iface.bus[slot.channel_on_interface]];
    while (!local.tx.empty()) {
        const Queued& q = local.tx.front();
        std::int64_t end = now;
        // With wire timing a frame starts when the bus is free and the frame was written, and is
        // delivered once its end has passed. At 222 us per frame, two frames written at 1000 us on
        // a bus busy until 1100 us end at 1322 and 1544 us; a pass at 1400 us delivers the first
        // and leaves the second queued. busy_until_ns moves on just for delivered frames. Without
        // wire timing the whole queue goes out at once.
        if (bus.wire_timing) {
            // A virtual interface has no rate of its own here and is timed with the rate of the
            // bus.
            const std::int32_t nominal = iface.ean == 0 ? bus.bit_rate : slot.bit_rate;
            const std::int32_t data_rate = iface.ean == 0 ? bus.bit_rate : slot.data_bit_rate;
            const std::int64_t start = std::max(bus.busy_until_ns, q.written_ns);
            end = start + frame_duration_ns(q.frame, std::max(nominal, 1), data_rate);
            if (end > now) return false;
            bus.busy_until_ns = end;
        }
        // `q` refers to the front of the queue, so the frame must be handed on before it is
        // removed.
        transmit(index, q.frame, end);
        local.tx.pop_front();
    }
    // Wakes calls waiting in write_sync, which return once the queue is empty.
    notify_pending_ = true;
    return true;
}

// Called with this process's mutex held.
void Simulator::start_pump() {
    // A pump that still runs is kept, so each open may call this. If the event or the thread
    // cannot be created, pump_running_ stays false and the next open tries again.
    if (pump_running_) return;
    if (pump_.joinable()) pump_.join();  // it has left its loop and takes no lock any more
    if (!pump_wake_) {
        auto wake = platform::Event::create();
        if (!wake) return;
        pump_wake_.emplace(std::move(*wake));
    }
    pump_stop_ = false;
    auto thread = platform::start_thread("ostbus_sim_pump", [this] { pump_loop(); });
    if (!thread) return;
    pump_ = std::move(*thread);
    // The new thread cannot have passed its first acquire yet, as the caller holds the mutex. So
    // this assignment cannot overwrite the false that the thread sets when it ends.
    pump_running_ = true;
}

// Called without this process's mutex.
void Simulator::stop_pump() {
    // The flag is set before the event, so a pump woken by it finds the flag and does not go back
    // to sleep.
    pump_stop_ = true;
    if (pump_wake_) pump_wake_->set();
#ifdef _WIN32
    // Possibly inside the unloading of a DLL, where a thread cannot end while we wait:
    // wait until it has left its loop, then let it finish on its own.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return !pump_running_; });
    if (pump_.joinable()) pump_.detach();
#else
    // The thread object is moved out under the mutex but joined without it: the pump needs the
    // mutex for its last pass, and joining while holding it would block both for good.
    std::thread pump;
    {
        std::lock_guard lock(mutex_);
        pump = std::move(pump_);
    }
    if (pump.joinable()) pump.join();
#endif
}

void Simulator::pump_loop() {
    for (;;) {
        // Wakes early when a timed frame was written or a stop was asked for, otherwise after one
        // interval.
        if (!pump_stop_) platform::wait_one(pump_wake_->handle(), std::chrono::nanoseconds(pump_interval_ns));
        Access access = acquire();
        // The thread ends when told to and when this process has no handle left.
        if (pump_stop_ || handles_.empty()) {
            pump_running_ = false;
            // Ending on its own (no handle left), nobody may come to join this thread
            // before the process exits: let it go. A stop_pump in progress has taken
            // the thread object already and joins it.
            if (pump_.get_id() == std::this_thread::get_id()) pump_.detach();
            changed_.notify_all();
            return;
        }
        if (access.status != obOK) continue;
        const std::int64_t now = now_ns();
        // Nothing called in this loop may add or erase handles, since that could invalidate the
        // iteration. A handle whose slot was lost is therefore just skipped, and resolve drops it
        // at its next use.
        for (auto& [index, local] : handles_) {
            HandleSlot& slot = world_->handles[index];
            if (!slot.in_use || slot.pid != pid_ || slot.token != local.token) continue;
            pump_transmit(index, local, now);
            // A difference means another process delivered to this handle since the last pass;
            // deliveries made by this process have already brought seen_sequence level. Several
            // frames between two passes give one wake-up, so a reader must empty the queue before
            // it waits again.
            if (slot.rx_sequence != local.seen_sequence) {
                local.seen_sequence = slot.rx_sequence;
                if (local.rx_event) local.rx_event->set();
                notify_pending_ = true;
            }
        }
        if (now - last_reap_ns_ >= reap_interval_ns) {
            last_reap_ns_ = now;
            reap_dead_processes();
        }
        if (notify_pending_) {
            notify_pending_ = false;
            changed_.notify_all();
        }
    }
}

// ---- driver operations ----

void Simulator::initialize() {
    // Returns nothing, so a failure shows in the calls that follow: without initialized_ they give
    // obERR_NOTINITIALIZED. A repeated call just rebuilds the channel list.
    Access access = acquire();
    if (access.status != obOK) return;
    initialized_ = true;
    refresh_channel_list();
    log_call(OBSIM_INITIALIZE_LIBRARY, -1, -1, {}, obOK);
}

// Closes this process's handles and forgets its channels, but leaves the world mapped, so a later
// initialize can go on with it. The inner block matters: both locks must be free before stop_pump,
// which takes the mutex itself and waits for a thread that needs it.
obStatus Simulator::unload() {
    {
        Access access = acquire();
        if (access.status != obOK) return access.status;
        // The events kept from handles closed before: their users closed them themselves
        // and are done waiting by the time they unload the library. (Those of handles
        // that the unloading closes are kept, as a close keeps them.)
        retired_events_.clear();
        close_local_handles();
        initialized_ = false;
        channels_.clear();
        log_call(OBSIM_UNLOAD_LIBRARY, -1, -1, {}, obOK);
        // Calls still waiting in read or write_sync wake, find their handle gone and return
        // obERR_INVHANDLE.
        changed_.notify_all();
    }
    stop_pump();
    return obOK;
}

// Reports the size of the snapshot taken earlier and does not look for new interfaces;
// enum_hardware is the call that does.
obStatus Simulator::number_of_channels(std::int32_t* count) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    if (status == obOK && !take_injection(OBSIM_GET_NUMBER_OF_CHANNELS, -1, -1, status)) {
        if (count == nullptr) status = obERR_PARAM;
        else *count = static_cast<std::int32_t>(channels_.size());
    }
    log_call(OBSIM_GET_NUMBER_OF_CHANNELS, -1, -1, {}, status);
    return status;
}

// Rebuilds the list before counting, so channel numbers obtained earlier may mean other channels
// afterwards. A null `count` is allowed here: the renewal of the list is a result in itself.
obStatus Simulator::enum_hardware(std::int32_t* count) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    if (status == obOK && !take_injection(OBSIM_ENUM_HARDWARE_EX, -1, -1, status)) {
        refresh_channel_list();
        if (count != nullptr) *count = static_cast<std::int32_t>(channels_.size());
    }
    log_call(OBSIM_ENUM_HARDWARE_EX, -1, -1, {}, status);
    return status;
}

// Answers from the interface behind an entry of the channel list. Injections are matched with the
// world's channel number, `wc`, and not with the caller's `channel`, which counts in this
// process's own list.
obStatus Simulator::channel_data(std::int32_t channel, std::int32_t item, void* buffer, std::uint32_t size) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    obStatus status = world_->config_status;
    int wc = -1;
    const InterfaceSlot* iface = nullptr;
    int on_card = 0;
    if (status == obOK && !initialized_) status = obERR_NOTINITIALIZED;
    if (status == obOK) {
        if (channel < 0 || channel >= static_cast<std::int32_t>(channels_.size())) {
            status = obERR_NOTFOUND;
        } else {
            const ChannelRef& ref = channels_[channel];
            const InterfaceSlot& slot = world_->interfaces[ref.interface_index];
            if (slot.present && slot.generation == ref.generation) {
                iface = &slot;
                on_card = ref.channel;
                wc = world_channel(ref.interface_index, ref.channel);
            } else {
                status = obERR_NOCARD;
            }
        }
    }
    if (status == obOK && !take_injection(OBSIM_GET_CHANNEL_DATA, wc, item, status)) {
        bool ok = false;
        switch (item) {
            case obCHANNELDATA_CARD_NUMBER: ok = put(buffer, size, iface->card_number); break;
            case obCHANNELDATA_CHAN_NO_ON_CARD: ok = put(buffer, size, static_cast<std::uint32_t>(on_card)); break;
            case obCHANNELDATA_CARD_SERIAL_NO: ok = put(buffer, size, iface->serial); break;
            case obCHANNELDATA_CARD_UPC_NO: ok = put(buffer, size, iface->ean); break;
            case obCHANNELDATA_CLOCK_INFO: ok = put(buffer, size, iface->clock); break;
            case obCHANNELDATA_BUS_PARAM_LIMITS:
                if (!iface->limits_supported) {
                    // Setting `ok` with an error status keeps that status: the test after the
                    // switch replaces it with obERR_PARAM just when a buffer was unusable.
                    status = obERR_NOT_SUPPORTED;
                    ok = true;
                } else {
                    ok = put(buffer, size, iface->limits);
                }
                break;
            case obCHANNELDATA_DEVDESCR_ASCII:
                if (buffer != nullptr && size > 0) {
                    // The text is cut to leave room for the closing zero: a buffer of 3 bytes
                    // receives two characters and the zero. A size of 0 was refused before, so
                    // size - 1 cannot wrap.
                    const std::size_t n = std::min<std::size_t>(std::strlen(iface->description), size - 1);
                    std::memcpy(buffer, iface->description, n);
                    static_cast<char*>(buffer)[n] = '\0';
                    ok = true;
                }
                break;
            default:
                status = obERR_NOT_IMPLEMENTED;
                ok = true;
        }
        if (!ok) status = obERR_PARAM;
    }
    log_call(OBSIM_GET_CHANNEL_DATA, -1, wc, {channel, item, size}, status);
    return status;
}

// Returns the slot number as the handle, from 0 up, or a negative status. A free slot is taken in
// the shared table and paired with a LocalHandle in this process by a common token. Several
// handles may share a channel unless one of them is exclusive.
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
        // Done before the search, so that slots left by ended processes neither fill the table nor
        // block the channel as exclusive.
        reap_dead_processes();
        // An interface with ean 0 is a virtual one, and is reported as not found unless the caller
        // accepts such channels.
        if (iface.ean == 0 && !(flags & obOPEN_ACCEPT_VIRTUAL)) {
            status = obERR_NOTFOUND;
        } else if ((flags & obOPEN_CAN_FD) && !iface.fd_capable) {
            status = obERR_NOT_SUPPORTED;
        } else {
            int free_slot = -1;
            // The search starts behind the slot given out last, so a closed number is not reused
            // at once. With next_handle 5 and slots 5 and 6 taken, slot 7 is chosen and
            // next_handle becomes 8. The loop goes on after finding a free slot, because a later
            // one may hold an exclusive handle on this channel.
            for (int n = 0; n < max_handles; ++n) {
                const int i = (world_->next_handle + n) % max_handles;
                const HandleSlot& h = world_->handles[i];
                if (!h.in_use) {
                    if (free_slot < 0) free_slot = i;
                    continue;
                }
                if (h.interface_index == ref->interface_index && h.interface_generation == ref->generation &&
                    h.channel_on_interface == ref->channel &&
                    ((flags & obOPEN_EXCLUSIVE) || (h.open_flags & obOPEN_EXCLUSIVE))) {
                    status = obERR_NO_ACCESS;
                }
            }
            if (status == obOK && free_slot < 0) status = obERR_NOHANDLES;
            if (status == obOK) {
                HandleSlot& h = world_->handles[free_slot];
                // Clears the slot up to the stored frames, which need no clearing while the count
                // says there are none. A field that has to start at zero must therefore be
                // declared before `rx`.
                std::memset(static_cast<void*>(&h), 0, offsetof(HandleSlot, rx));
                world_->next_handle = (free_slot + 1) % max_handles;
                h.in_use = 1;
                h.pid = pid_;
                // The token counter is shared and moves on with each opening, which lets resolve
                // tell this use of the slot from earlier and later ones.
                h.token = world_->next_token++;
                h.interface_index = ref->interface_index;
                h.interface_generation = ref->generation;
                h.channel_on_interface = ref->channel;
                h.open_flags = static_cast<std::uint32_t>(flags);
                // Defaults until the caller sets its own: times in units of 1000 us, that is
                // milliseconds; 500000 bit/s with 1 + 13 + 2 = 16 quanta, sampled after 14 of them
                // (87.5 %); and for the data phase 2000000 bit/s with 1 + 29 + 10 = 40 quanta,
                // sampled after 30 (75 %).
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
                // The local half must be in the map before the pump starts, because a pump that
                // finds no handle ends at once.
                handles_[free_slot] = std::move(local);
                start_pump();
                status = free_slot;
            }
        }
    }
    log_call(OBSIM_OPEN_CHANNEL, status >= 0 ? status : -1, wc, {channel, flags}, status);
    return status;
}

// Frees the slot, wakes a waiter on the event and drops the local half, together with frames still
// in its transmit queue; a caller who wants them sent uses write_sync first. The event must be
// retired before the erase destroys its holder. If this was the last handle, the pump ends on its
// next pass.
obStatus Simulator::close(obHandle handle) {
    return on_handle(OBSIM_CLOSE, handle, -1, {handle}, [&](Access&, Resolved& r) {
        r.slot->in_use = 0;
        retire(*r.local);
        handles_.erase(r.index);
        notify_pending_ = true;
        return obOK;
    });
}

obStatus Simulator::set_bus_params(obHandle handle, std::int32_t bit_rate, std::uint32_t tseg1, std::uint32_t tseg2,
                                   std::uint32_t sjw, std::uint32_t samples, std::uint32_t sync_mode) {
    return on_handle(OBSIM_SET_BUS_PARAMS, handle, -1, {handle, bit_rate, tseg1, tseg2, sjw, samples, sync_mode},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         // The values are checked before the first one is stored, so a refused
                         // call leaves the old settings in place. Of those stored, the bit rate
                         // alone affects the simulation: it sets the frame duration and decides
                         // whether two channels understand each other.
                         if (bit_rate <= 0 || bit_rate > 1000000 || tseg1 < 1 || tseg1 > 255 || tseg2 < 1 ||
                             tseg2 > 128 || sjw < 1 || sjw > 128 || (samples != 1 && samples != 3)) {
                             return obERR_PARAM;
                         }
                         HandleSlot& h = *r.slot;
                         h.bit_rate = bit_rate;
                         h.tseg1 = tseg1;
                         h.tseg2 = tseg2;
                         h.sjw = sjw;
                         h.samples = samples;
                         h.sync_mode = sync_mode;
                         return obOK;
                     });
}

// Sets the bit timing in time quanta, for the nominal phase alone or, with `d` given, for the data
// phase as well; this also decides which operation is logged and matched with injections.
obStatus Simulator::set_bus_params_tq(obHandle handle, const obBusParamsTq& n, const obBusParamsTq* d) {
    const int op = d != nullptr ? OBSIM_SET_BUS_PARAMS_FD_TQ : OBSIM_SET_BUS_PARAMS_TQ;
    const obBusParamsTq z{};
    // Gives the argument list below something to refer to when there is no data phase.
    const obBusParamsTq& dd = d != nullptr ? *d : z;
    // The log keeps eight arguments, so the data phase has one left: its tq goes into the upper
    // and its prescaler into the lower 32 bits. 40 and 1 give 40 * 2^32 + 1 = 171798691841. The
    // cast to unsigned keeps a negative prescaler from overwriting the upper half.
    return on_handle(op, handle, -1,
                     {handle, n.tq, n.phase1, n.phase2, n.sjw, n.prop, n.prescaler,
                      d != nullptr ? (std::int64_t{dd.tq} << 32 | static_cast<std::uint32_t>(dd.prescaler)) : 0},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         const std::int32_t* limits = r.iface->limits;
                         // The limits hold four groups of six from entry 1 on: nominal minima at
                         // 1, nominal maxima at 7, data minima at 13 and data maxima at 19.
                         if (!tq_within(n, limits + 1, limits + 7)) return obERR_PARAM;
                         if (d != nullptr) {
                             if (!(r.slot->open_flags & obOPEN_CAN_FD)) return obERR_PARAM;
                             if (!tq_within(*d, limits + 13, limits + 19)) return obERR_PARAM;
                         }
                         const double f = clock_hz(*r.iface);
                         // The clock divided by the prescaler gives the quanta per second, and
                         // that by tq the bits: 80 MHz, prescaler 2 and tq 80 give 500000 bit/s.
                         // The half bit in the upper bound tolerates rounding in the
                         // floating-point division.
                         const double rate = f / (static_cast<double>(n.prescaler) * n.tq);
                         if (rate > 1000000.5 || rate < 1) return obERR_PARAM;
                         HandleSlot& h = *r.slot;
                         h.bit_rate = static_cast<std::int32_t>(std::lround(rate));
                         // The older form of the parameters has one segment before the sample
                         // point, so prop and phase1 are added: 5 and 8 are stored as tseg1 13.
                         h.tseg1 = static_cast<std::uint32_t>(n.prop + n.phase1);
                         h.tseg2 = static_cast<std::uint32_t>(n.phase2);
                         h.sjw = static_cast<std::uint32_t>(n.sjw);
                         h.samples = 1;
                         h.sync_mode = 0;
                         if (d != nullptr) {
                             const double data_rate = f / (static_cast<double>(d->prescaler) * d->tq);
                             if (data_rate > 8000000.5) return obERR_PARAM;
                             h.data_bit_rate = static_cast<std::int32_t>(std::lround(data_rate));
                             h.data_tseg1 = static_cast<std::uint32_t>(d->prop + d->phase1);
                             h.data_tseg2 = static_cast<std::uint32_t>(d->phase2);
                             h.data_sjw = static_cast<std::uint32_t>(d->sjw);
                         }
                         return obOK;
                     });
}

// Null pointers mean that the caller does not want that value. For the data phase `samples` and
// `sync_mode` are left untouched, as it has no such settings, and the handle must have been opened
// with obOPEN_CAN_FD.
obStatus Simulator::get_bus_params(obHandle handle, bool data_phase, std::int32_t* bit_rate, std::uint32_t* tseg1,
                                   std::uint32_t* tseg2, std::uint32_t* sjw, std::uint32_t* samples,
                                   std::uint32_t* sync_mode) {
    return on_handle(data_phase ? OBSIM_GET_BUS_PARAMS_FD : OBSIM_GET_BUS_PARAMS, handle, -1, {handle},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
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

// A silent handle still receives, but write accepts its frames without sending them, and transmit
// does not count it as acknowledging.
obStatus Simulator::output_control(obHandle handle, std::uint32_t driver_type) {
    return on_handle(OBSIM_SET_BUS_OUTPUT_CONTROL, handle, -1, {handle, driver_type},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         if (driver_type != obDRIVER_SILENT && driver_type != obDRIVER_NORMAL) return obERR_PARAM;
                         r.slot->silent = driver_type == obDRIVER_SILENT ? 1 : 0;
                         return obOK;
                     });
}

obStatus Simulator::io_ctl(obHandle handle, std::uint32_t function, void* buffer, std::uint32_t size) {
    std::uint32_t value = 0;
    // The value is read before the call is checked, because it is also logged. For
    // obIOCTL_GET_EVENTHANDLE the buffer is an output whose contents mean nothing yet, so it is
    // not read and 0 is logged.
    const bool has_value = function != obIOCTL_GET_EVENTHANDLE && get(buffer, size, value);
    return on_handle(OBSIM_IO_CTL, handle, static_cast<int>(function), {handle, function, size, value},
                     [&](Access&, Resolved& r) -> obStatus {
                         if (r.iface == nullptr) return obERR_NOCARD;
                         HandleSlot& h = *r.slot;
                         switch (function) {
                             case obIOCTL_GET_EVENTHANDLE: {
                                 if (buffer == nullptr || size < sizeof(platform::NativeHandle)) return obERR_PARAM;
                                 // The event is created at the first request and the same one is
                                 // given out afterwards. It stays the simulator's: the caller gets
                                 // the native handle to wait on, and closing the driver handle
                                 // signals and retires the event.
                                 if (!r.local->rx_event) {
                                     auto event = platform::Event::create();
                                     if (!event) return obERR_INTERNAL;
                                     r.local->rx_event.emplace(std::move(*event));
                                     // Frames that came before the event existed signalled
                                     // nothing, so the caller would wait although the queue has
                                     // something to read.
                                     if (h.rx_count > 0) r.local->rx_event->set();
                                 }
                                 const platform::NativeHandle native = r.local->rx_event->handle();
                                 std::memcpy(buffer, &native, sizeof native);
                                 return obOK;
                             }
                             case obIOCTL_SET_TIMER_SCALE:
                                 // Zero is refused because read divides the frame's time by this
                                 // value.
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

// Going off the bus keeps both queues: received frames can still be read, and unsent ones wait for
// the next bus on.
obStatus Simulator::bus_on_off(obHandle handle, bool on) {
    return on_handle(on ? OBSIM_BUS_ON : OBSIM_BUS_OFF, handle, -1, {handle}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        r.slot->on_bus = on ? 1 : 0;
        if (on) {
            // Going on the bus is also how a handle recovers from force_bus_off.
            r.slot->forced_bus_off = 0;
            // Frames queued while off the bus cannot have started before now.
            const std::int64_t now = now_ns();
            for (Queued& q : r.local->tx) q.written_ns = std::max(q.written_ns, now);
            // On a bus without wire timing the waiting frames go out before the call returns;
            // otherwise they stay for the pump.
            pump_transmit(r.index, *r.local, now);
        }
        return obOK;
    });
}

// Takes the oldest frame from the queue, waiting for one if a timeout is given. Null output
// pointers are skipped. `data` must have room for the frame's length, since no buffer size is
// passed.
obStatus Simulator::read(obHandle handle, std::uint32_t* id, void* data, std::uint32_t* dlc, std::uint32_t* flags,
                         std::uint32_t* time, std::optional<std::uint32_t> timeout_ms) {
    // Fixed before the locks are taken, so time spent waiting for them counts. Without a timeout
    // the deadline is now, and the queue is looked at once. The largest timeout, 4294967295 ms, is
    // about 49.7 days and not an endless wait.
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(timeout_ms.value_or(0)) * 1'000'000;
    const int op = timeout_ms ? OBSIM_READ_WAIT : OBSIM_READ;
    return on_handle(op, handle, -1, {handle, timeout_ms.value_or(0)}, [&](Access& access, Resolved& r) -> obStatus {
        for (;;) {
            if (r.iface == nullptr) return obERR_NOCARD;
            HandleSlot& h = *r.slot;
            if (h.rx_count > 0) {
                const Frame& f = h.rx[h.rx_head];
                if (id) *id = f.id;
                if (dlc) *dlc = f.dlc;
                if (flags) *flags = f.flags;
                // With a scale of 1000 a frame at 1234567 us is reported as 1234. The result is
                // cut to 32 bits and so starts again from 0 after 2^32 units.
                if (time) *time = static_cast<std::uint32_t>(f.time_us / std::max<std::uint32_t>(h.time_scale_us, 1));
                if (data) std::memcpy(data, f.data, std::min<std::uint32_t>(f.length, max_data));
                // The overrun status lasts until the reader has reached the frame that marks the
                // gap.
                if (f.flags & obMSG_SW_OVERRUN) h.overrun = 0;
                h.rx_head = (h.rx_head + 1) % rx_capacity;
                --h.rx_count;
                return obOK;
            }
            // Tested after the queue, so a frame that is already there is returned even when the
            // deadline has passed.
            if (now_ns() >= deadline) return obERR_NOMSG;
            wait_until(access, deadline);
            if (access.status != obOK) return access.status;
            // While the locks were free the handle may have been closed, the world reset or the
            // interface removed, so the old pointers in `r` must not be used again.
            r = resolve(handle);
            if (r.slot == nullptr) return obERR_INVHANDLE;
        }
    });
}

// Checks a frame and queues it in this process. obOK means accepted, not sent: off the bus or
// under wire timing the frame is still waiting. Use write_sync to learn when the queue is empty.
obStatus Simulator::write(obHandle handle, std::uint32_t id, const void* data, std::uint32_t dlc, std::uint32_t flags) {
    return on_handle(OBSIM_WRITE, handle, -1, {handle, id, dlc, flags}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        HandleSlot& h = *r.slot;
        const bool fd = (flags & obMSG_FDF) != 0;
        // Extended identifiers have 29 bits and standard ones 11.
        if ((flags & obMSG_EXT) ? id > 0x1FFFFFFF : id > 0x7FF) return obERR_PARAM;
        std::uint32_t length = 0;
        if (fd) {
            if (!(h.open_flags & obOPEN_CAN_FD) || !valid_fd_length(dlc) || (flags & obMSG_RTR)) return obERR_PARAM;
            length = dlc;
        } else {
            // A classic frame carries at most 8 bytes, though its length code can go up to 15.
            // With obOPEN_ACCEPT_LARGE_DLC a dlc of 12 is passed on as 12, while 8 bytes are
            // copied. A remote frame keeps its dlc but has no data.
            if (dlc > 15 || (dlc > 8 && !(h.open_flags & obOPEN_ACCEPT_LARGE_DLC))) return obERR_PARAM;
            if (flags & obMSG_BRS) return obERR_PARAM;
            length = (flags & obMSG_RTR) ? 0 : std::min<std::uint32_t>(dlc, 8);
        }
        if (length > 0 && data == nullptr) return obERR_PARAM;
        if (h.silent) return obOK;  // a listening node sends nothing
        if (r.local->tx.size() >= static_cast<std::size_t>(tx_capacity)) return obERR_TXBUFOFL;
        Queued q{};
        q.frame.id = id;
        q.frame.dlc = dlc;
        q.frame.flags = flags;
        q.frame.length = length;
        if (length > 0) std::memcpy(q.frame.data, data, length);
        q.written_ns = now_ns();
        r.local->tx.push_back(q);
        const BusSlot& bus = world_->buses[r.iface->bus[h.channel_on_interface]];
        // Under wire timing the frame cannot have ended yet, so the pump is woken to deliver it
        // later. Otherwise it goes out in this thread, and receivers have it before the call
        // returns.
        if (bus.wire_timing) {
            if (pump_wake_) pump_wake_->set();
        } else {
            pump_transmit(r.index, *r.local, q.written_ns);
        }
        return obOK;
    });
}

// Waits until this handle's transmit queue is empty. The queue is tested before the deadline, so a
// timeout of 0 succeeds if nothing is waiting. A handle off the bus keeps its frames and runs into
// obERR_TIMEOUT unless another thread puts it on the bus.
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
        // A forced bus off comes first. A handle that is simply off the bus gets neither of the
        // two bits.
        if (h.forced_bus_off) s |= obSTAT_BUS_OFF;
        else if (h.on_bus) s |= obSTAT_ERROR_ACTIVE;
        if (!r.local->tx.empty()) s |= obSTAT_TX_PENDING;
        if (h.rx_count > 0) s |= obSTAT_RX_PENDING;
        if (h.overrun) s |= obSTAT_SW_OVERRUN;
        *flags = s;
        return obOK;
    });
}

// An unknown item gives obERR_NOT_IMPLEMENTED, a null or short buffer obERR_PARAM. The item is
// also what an injection can be limited to.
obStatus Simulator::handle_data(obHandle handle, std::int32_t item, void* buffer, std::uint32_t size) {
    return on_handle(OBSIM_GET_HANDLE_DATA, handle, item, {handle, item, size}, [&](Access&, Resolved& r) -> obStatus {
        if (r.iface == nullptr) return obERR_NOCARD;
        bool ok = false;
        switch (item) {
            case obHANDLEDATA_CAPABILITIES: ok = put(buffer, size, r.iface->capabilities); break;
            case obHANDLEDATA_FIRMWARE_VERSION: ok = put(buffer, size, r.iface->firmware_version); break;
            case obHANDLEDATA_BUS_TYPE: ok = put(buffer, size, r.iface->bus_type); break;
            case obHANDLEDATA_CLOCK_INFO: ok = put(buffer, size, r.iface->clock); break;
            default: return obERR_NOT_IMPLEMENTED;
        }
        return ok ? obOK : obERR_PARAM;
    });
}

// Needs neither a handle nor initialisation, and fills the buffer before touching the world, so
// the text is available even when the world cannot be opened; then just the log entry is missing.
// A long text is cut to leave room for the closing zero.
obStatus Simulator::error_text(obStatus status, char* buffer, std::uint32_t size) {
    obStatus result = obOK;
    if (buffer == nullptr || size == 0) {
        result = obERR_PARAM;
    } else {
        const std::string_view text = driver_error_text(status);
        const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    Access access = acquire();
    if (access.status == obOK) log_call(OBSIM_GET_ERROR_TEXT, -1, -1, {status, size}, result);
    return result;
}

// Works without the world as well. An item other than obVERSION_DRIVER gives 0, and the log keeps
// the returned version in its status field.
std::uint32_t Simulator::version(std::uint32_t item) {
    const std::uint32_t result = item == obVERSION_DRIVER ? driver_version : 0;
    Access access = acquire();
    if (access.status == obOK) log_call(OBSIM_GET_VERSION_EX, -1, -1, {item}, static_cast<obStatus>(result));
    return result;
}

// ---- test control ----

std::int32_t Simulator::reset(const char* json) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    // These three counters must survive the clearing. Other processes still hold old tokens and
    // generations, and if the numbering began again, an old token could match a new handle in the
    // same slot. The log numbers go on for the same reason.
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
    // The slots were already cleared with the world, so just the local halves are left to drop;
    // close_local_handles would find nothing to free.
    for (auto& [index, local] : handles_) retire(local);
    handles_.clear();
    refresh_channel_list();
    changed_.notify_all();
    return world_->config_status;
}

// Puts a new interface into the first free slot and returns the slot number. Processes see its
// channels once they rebuild their list, for example with enum_hardware.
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
        // The new generation keeps handles and list entries of an interface that was in this slot
        // before from being taken as belonging to the new one.
        slot.generation = ++world_->next_generation;
        slot.present = 1;
        return i;
    }
    return obERR_NOHANDLES;
}

// Handles on the interface stay open but get obERR_NOCARD, as after unplugging a device, and still
// have to be closed. Waiting calls of this process are woken to report it.
std::int32_t Simulator::remove_interface(std::int32_t index) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    if (index < 0 || index >= max_interfaces || !world_->interfaces[index].present) return obERR_NOTFOUND;
    world_->interfaces[index].present = 0;
    changed_.notify_all();
    return obOK;
}

// Arms a status for the next `count` matching calls of whichever process makes them. -1 as channel
// or item matches any, and `channel` is the world's number.
std::int32_t Simulator::inject(std::int32_t op, std::int32_t channel, std::int32_t item, std::int32_t status,
                               std::int32_t count) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    if (count <= 0 || op < OBSIM_ANY_OP || op >= OBSIM_OP_COUNT) return obERR_PARAM;
    for (Injection& inj : world_->injections) {
        // A used-up place is taken again, so the array is not in order of age, and a newer
        // injection may be matched before an older one.
        if (inj.remaining > 0) continue;
        inj = Injection{count, op, channel, item, status};
        return obOK;
    }
    return obERR_NOMEM;
}

std::int32_t Simulator::clear_injections() {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    for (Injection& inj : world_->injections) inj.remaining = 0;
    return obOK;
}

// Takes the world's channel number and affects the handles now open on that channel, in any
// process. Handles opened later are not affected, and unsent frames stay queued.
std::int32_t Simulator::force_bus_off(std::int32_t channel) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    int iface = 0;
    int on_card = 0;
    if (!find_world_channel(channel, iface, on_card)) return obERR_NOTFOUND;
    for (HandleSlot& h : world_->handles) {
        if (h.in_use && h.interface_index == iface && h.channel_on_interface == on_card &&
            h.interface_generation == world_->interfaces[iface].generation) {
            h.forced_bus_off = 1;
            h.on_bus = 0;
        }
    }
    return obOK;
}

// Shifts the times stamped on frames from now on; frames already received keep theirs. Deadlines
// and wire timing use the unshifted clock and do not move.
std::int32_t Simulator::set_clock_offset(std::int64_t offset_us) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    world_->clock_offset_us = offset_us;
    return obOK;
}

// Copies logged calls, oldest first, and returns how many. If `max` is smaller than the number
// available, the newest are the ones left out. The call itself is not logged.
std::int32_t Simulator::call_log(obsim_call* out, std::int32_t max) {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    if (out == nullptr || max < 0) return obERR_PARAM;
    const std::uint64_t end = world_->log_next_sequence;
    // Older calls have been overwritten: with a capacity of 1000 and 1500 calls made, the numbers
    // 500 to 1499 are left.
    std::uint64_t begin = end > call_log_capacity ? end - call_log_capacity : 0;
    // Entries cleared by obsim_clear_call_log carry sequence 0 and op -1.
    std::int32_t n = 0;
    for (std::uint64_t s = begin; s < end && n < max; ++s) {
        const obsim_call& entry = world_->log[s % call_log_capacity];
        if (entry.sequence != s || entry.op < 0) continue;
        out[n++] = entry;
    }
    return n;
}

std::int32_t Simulator::clear_call_log() {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    for (obsim_call& entry : world_->log) {
        entry = obsim_call{};
        // A cleared entry carries sequence 0 and would pass for call 0 without this mark. The
        // running number is not set back, so later calls continue the count.
        entry.op = -1;
    }
    return obOK;
}

// Counts the handles of all processes that share the world, after freeing those of processes that
// have ended.
std::int32_t Simulator::open_handle_count() {
    Access access = acquire();
    if (access.status != obOK) return access.status;
    reap_dead_processes();
    std::int32_t n = 0;
    for (const HandleSlot& h : world_->handles) n += h.in_use ? 1 : 0;
    return n;
}

}  // namespace ostbus_sim
