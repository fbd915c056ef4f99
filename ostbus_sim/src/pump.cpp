// The pump thread of this process and the delivery of frames: a frame on the bus goes
// to the receive queue of every handle that hears it, and the pump wakes this process's
// readers for frames written by other processes and moves wire-timed frames in time.
//
// The pump sleeps until something is due: the end of the next wire-timed frame (a
// high-resolution timer), a look at the other processes' deliveries (every millisecond
// while another process holds a handle, every 100 ms otherwise, to notice one that
// comes), or a wake-up by this process (a write, bus on, a close, a stop).

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/thread.hpp"
#include "sim_clock.hpp"
#include "simulator.hpp"

namespace ostbus_sim {
namespace {

// How often the pump looks for frames that other processes delivered to this one, and
// how often, while this process is alone, whether another one has opened a handle.
constexpr std::int64_t other_process_poll_ns = 1'000'000;
constexpr std::int64_t alone_poll_ns = 100'000'000;
constexpr std::int64_t reap_interval_ns = 100'000'000;

// Flags a writer may give that travel with the frame.
constexpr std::uint32_t frame_flags = obMSG_RTR | obMSG_STD | obMSG_EXT | obMSG_FDF | obMSG_BRS | obMSG_ESI;

}  // namespace

void Simulator::deliver(int index, const Frame& frame) {
    HandleSlot& slot = world_->handles[index];
    ++slot.rx_sequence;
    // A reader reads until the queue is empty before it waits again: a frame that finds
    // the queue empty wakes it, and a frame behind it only when the frames before were
    // delivered by other processes and this process's pump has not yet woken the reader
    // for them (it looks for them by the sequence, which this delivery moves on).
    const bool was_empty = slot.rx_count == 0;
    if (slot.rx_count >= rx_capacity) {
        ++slot.rx_lost;
        slot.overrun = 1;
    } else {
        Frame& stored = world_->rx_rings[index].frames[(slot.rx_head + slot.rx_count) % rx_capacity];
        stored = frame;
        if (slot.rx_lost != 0) {
            stored.flags |= obMSG_SW_OVERRUN;
            slot.rx_lost = 0;
        }
        ++slot.rx_count;
    }
    if (slot.pid == pid_) {
        auto it = handles_.find(index);
        if (it != handles_.end() && it->second.token == slot.token) {
            const bool others_unseen = it->second.seen_sequence + 1 != slot.rx_sequence;
            it->second.seen_sequence = slot.rx_sequence;
            if (was_empty || others_unseen) wake_reader(it->second);
            notify_pending_ = true;
        }
    }
}

void Simulator::wake_reader(LocalHandle& local) {
    if (local.rx_event) due_wakes_.push_back(local.rx_event);
}

void Simulator::transmit(int writer, Frame frame, std::int64_t end_ns) {
    const HandleSlot& w = world_->handles[writer];
    const InterfaceSlot& wi = world_->interfaces[w.interface_index];
    const int bus = wi.bus[w.channel_on_interface];
    const bool writer_virtual = wi.ean == 0;
    frame.time_us = static_cast<std::uint64_t>(end_ns / 1000 + world_->clock_offset_us);
    frame.flags &= frame_flags;
    if (!(frame.flags & obMSG_EXT)) frame.flags |= obMSG_STD;

    bool acknowledged = false;
    for_each_open_handle(*world_, [&](int r) {
        if (r == writer) return;
        const HandleSlot& h = world_->handles[r];
        if (!h.on_bus || h.forced_bus_off) return;
        const InterfaceSlot& ri = world_->interfaces[h.interface_index];
        if (!ri.present || ri.generation != h.interface_generation) return;
        const bool same_channel = h.interface_index == w.interface_index &&
                                  h.channel_on_interface == w.channel_on_interface;
        if (same_channel) {
            if (h.local_echo) {
                Frame copy = frame;
                copy.flags |= obMSG_LOCAL_TXACK;
                deliver(r, copy);
            }
            return;
        }
        if (ri.bus[h.channel_on_interface] != bus) return;
        const bool rates_match = writer_virtual || ri.ean == 0 || h.bit_rate == w.bit_rate;
        if (rates_match) {
            deliver(r, frame);
            if (!h.silent) acknowledged = true;
        } else {
            Frame error{};
            error.flags = obMSG_ERROR_FRAME;
            error.time_us = frame.time_us;
            deliver(r, error);
        }
    });
    if (acknowledged && w.txack) {
        Frame ack = frame;
        ack.flags |= obMSG_TXACK;
        deliver(writer, ack);
    }
}

// Called with this process's mutex held.
void Simulator::start_pump() {
    if (pump_running_) return;
    if (!pump_wake_) {
        auto wake = platform::Event::create();
        auto timer = platform::WaitableTimer::create();
        if (!wake || !timer) return;
        pump_wake_.emplace(std::move(*wake));
        pump_timer_.emplace(std::move(*timer));
    }
    pump_stop_ = false;
    // The pump holds the simulator until it has ended: on Windows nobody waits for that.
    auto thread = platform::LibraryThread::start("ostbus_sim_pump", [self = shared_from_this()] { self->pump_loop(); });
    if (!thread) return;
    // The pump before has left its loop and takes no lock any more: letting go of it (on
    // POSIX, waiting until it has ended) is quick.
    pump_ = std::move(*thread);
    pump_running_ = true;
}

// Called without this process's mutex. On Windows possibly inside the unloading of the
// library, where no thread can end while we wait: the pump is only told to end, and ends
// on its own, giving back its hold on the simulator and the library last.
void Simulator::stop_pump() {
    pump_stop_ = true;
    if (pump_wake_) pump_wake_->set();
    platform::LibraryThread pump;
    {
        std::lock_guard lock(mutex_);
        pump = std::move(pump_);
    }
    pump.let_go();
}

// Sleeps until the wake event or, when `due_ns` is set, until that instant.
void Simulator::pump_sleep(std::optional<std::int64_t> due_ns) {
    if (!due_ns) {
        platform::wait_one(pump_wake_->handle());
        return;
    }
    const std::int64_t left = *due_ns - now_ns();
    if (left <= 0) return;
    // Rounded up to the timer's 100-nanosecond units, so the pump never wakes early.
    if (!pump_timer_->set_relative((left + 99) / 100)) {
        platform::wait_one(pump_wake_->handle(), std::chrono::nanoseconds(left));
        return;
    }
    const std::array<platform::NativeHandle, 2> objects{pump_wake_->handle(), pump_timer_->handle()};
    const platform::WaitResult woke = platform::wait_any(objects);
    if (!(woke.signalled() && woke.index == 1)) pump_timer_->cancel();
}

void Simulator::pump_loop() {
    std::optional<std::int64_t> due_ns = now_ns();  // a first pass at once
    for (;;) {
        if (!pump_stop_) pump_sleep(due_ns);
        Access access = acquire();
        // The thread ends when told to and when this process has no handle left; the next
        // start of the pump or its stop lets go of it.
        if (pump_stop_ || handles_.empty()) {
            pump_running_ = false;
            changed_.notify_all();
            return;
        }
        due_ns.reset();
        if (access.status != obOK) {
            due_ns = now_ns() + other_process_poll_ns;  // try again soon
            continue;
        }
        const std::int64_t now = now_ns();
        next_frame_end_ns_.reset();
        for (auto& [index, local] : handles_) {
            HandleSlot& slot = world_->handles[index];
            if (!slot.in_use || slot.pid != pid_ || slot.token != local.token) continue;
            pump_transmit(index, local, now);
            if (slot.rx_sequence != local.seen_sequence) {
                local.seen_sequence = slot.rx_sequence;
                wake_reader(local);
                notify_pending_ = true;
            }
        }
        const bool others = other_process_holds_handles();
        const std::int64_t poll = now + (others ? other_process_poll_ns : alone_poll_ns);
        due_ns = next_frame_end_ns_ ? std::min(*next_frame_end_ns_, poll) : poll;
        if (others && now - last_reap_ns_ >= reap_interval_ns) {
            last_reap_ns_ = now;
            reap_dead_processes();
        }
        if (notify_pending_) {
            notify_pending_ = false;
            changed_.notify_all();
        }
        release(access);
    }
}

bool Simulator::other_process_holds_handles() const {
    bool found = false;
    for_each_open_handle(*world_, [&](int index) { found = found || world_->handles[index].pid != pid_; });
    return found;
}

}  // namespace ostbus_sim
