// The shared-memory world of the simulated driver: opening and initialising it, the two
// locks around every access, channel numbering, injected statuses, the call log and
// the reaping of handles left by dead processes.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/system.hpp"
#include "sim_clock.hpp"
#include "simulator.hpp"
#include "world_config.hpp"

namespace ostbus_sim {
namespace {

constexpr char world_name[] = "ostbus_sim_world";
constexpr char world_lock_name[] = "ostbus_sim_world_lock";

std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

namespace {

// This process's simulator. Not destroyed with the library's static objects: other
// threads may still call the driver while the process ends. What it holds is let go of
// when the driver library is unloaded or leaves the process.
struct Current {
    platform::Mutex mutex;
    std::shared_ptr<Simulator> simulator;
};
union KeptCurrent {
    constexpr KeptCurrent() : current() {}
    ~KeptCurrent() {}
    Current current;
};
constinit KeptCurrent g_kept;

}  // namespace

std::shared_ptr<Simulator> Simulator::current() {
    Current& kept = g_kept.current;
    std::lock_guard lock(kept.mutex);
    if (!kept.simulator) kept.simulator = std::make_shared<Simulator>();
    return kept.simulator;
}

std::shared_ptr<Simulator> Simulator::take_current() {
    Current& kept = g_kept.current;
    std::lock_guard lock(kept.mutex);
    return std::move(kept.simulator);
}

void Simulator::leave_world() {
    {
        std::lock_guard lock(mutex_);
        left_ = true;  // from here on no call opens the world or starts the pump
    }
    stop_pump();
    Access access;
    access.local = std::unique_lock(mutex_);
    if (world_ == nullptr) return;
    // Other processes see this one's handles closed at once, not when they reap them.
    if (relock(access)) close_local_handles();
    world_ = nullptr;
    mapping_.reset();
    access.named.reset();
    world_lock_.reset();
    changed_.notify_all();  // a waiting call wakes and finds the world gone
}

bool Simulator::open_world(Access& access) {
    if (world_ != nullptr) return true;
    pid_ = platform::current_process_id();
    pid_start_stamp_ = platform::current_process_start_stamp();
    auto shared = platform::SharedLock::open(world_lock_name);
    if (!shared) return false;
    world_lock_.emplace(std::move(*shared));
    auto held = platform::lock(*world_lock_);
    if (!held) return false;
    access.named.emplace(std::move(*held));
    auto mapping = platform::NamedMapping::open_or_create(world_name, sizeof(World));
    if (!mapping) return false;
    mapping_.emplace(std::move(*mapping));
    world_ = static_cast<World*>(mapping_->data());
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
        world_->config_status = ok ? obOK : obERR_CONFIG;
        if (!ok) std::fprintf(stderr, "ostbus32 simulation: invalid configuration: %s\n", error.c_str());
    }
    return true;
}

Simulator::Access Simulator::acquire() {
    Access access;
    access.local = std::unique_lock(mutex_);
    if (left_) {
        access.status = obERR_INTERNAL;
        return access;
    }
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

void Simulator::release(Access& access) {
    // A few events are moved out one by one, so that the list keeps its storage.
    std::array<std::shared_ptr<platform::Event>, 4> few;
    std::size_t count = 0;
    std::vector<std::shared_ptr<platform::Event>> many;
    if (access.local.owns_lock()) {
        if (due_wakes_.size() <= few.size()) {
            for (auto& event : due_wakes_) few[count++] = std::move(event);
            due_wakes_.clear();
        } else {
            many.swap(due_wakes_);
        }
    }
    access.named.reset();
    if (access.local.owns_lock()) access.local.unlock();
    for (std::size_t i = 0; i < count; ++i) few[i]->set();
    for (const auto& event : many) event->set();
}

bool Simulator::relock(Access& access) {
    if (world_ == nullptr) return false;  // let go of while the caller waited
    auto held = platform::lock(*world_lock_);
    if (!held) return false;
    access.named.emplace(std::move(*held));
    return true;
}

void Simulator::wait_until(Access& access, std::int64_t deadline_ns) {
    access.named.reset();
    const auto wait = std::chrono::nanoseconds(std::max<std::int64_t>(0, deadline_ns - now_ns()));
    changed_.wait_for(access.local, std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(50)));
    if (!relock(access)) access.status = obERR_INTERNAL;
}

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

bool Simulator::find_world_channel(int channel, int& interface_index, int& channel_on_interface) const {
    int number = 0;
    for (int i = 0; i < max_interfaces; ++i) {
        const InterfaceSlot& slot = world_->interfaces[i];
        if (!slot.present) continue;
        if (channel < number + static_cast<int>(slot.channel_count)) {
            if (channel < number) return false;
            interface_index = i;
            channel_on_interface = channel - number;
            return true;
        }
        number += static_cast<int>(slot.channel_count);
    }
    return false;
}

bool Simulator::take_injection(int op, int channel, int item, obStatus& status) {
    if (world_->injections_armed == 0) return false;
    for (Injection& inj : world_->injections) {
        if (inj.remaining <= 0) continue;
        if (inj.op != OBSIM_ANY_OP && inj.op != op) continue;
        if (inj.channel != -1 && inj.channel != channel) continue;
        if (inj.item != -1 && inj.item != item) continue;
        if (--inj.remaining == 0) --world_->injections_armed;
        status = inj.status;
        return true;
    }
    return false;
}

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

void Simulator::reap_dead_processes() {
    for_each_open_handle(*world_, [&](int index) {
        const HandleSlot& slot = world_->handles[index];
        if (platform::recorded_owner_ended(slot.pid, slot.pid_start_stamp)) set_in_use(*world_, index, false);
    });
}

std::int64_t Simulator::world_time_us() const { return now_ns() / 1000 + world_->clock_offset_us; }

}  // namespace ostbus_sim

#ifdef _WIN32

namespace {
constexpr unsigned long dll_process_detach = 0;
}

// BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID), spelled without the system headers. When
// the library is unloaded while the process goes on, the simulator leaves the world and
// goes (its pump, which holds the library, has ended by then). At the end of the process
// (a non-null `reserved`) the system closes every handle itself, and the other threads
// were stopped wherever they were, possibly holding the simulator's locks: nothing is done.
extern "C" int __stdcall DllMain(void* /*instance*/, unsigned long reason, void* reserved) {
    if (reason == dll_process_detach && reserved == nullptr) {
        if (auto leaving = ostbus_sim::Simulator::take_current()) leaving->leave_world();
    }
    return 1;  // TRUE for every reason
}

#else

namespace {

// POSIX shared-memory objects stay in the file system unless their last holder removes
// them, also when the process ends: the world is let go of when the library leaves the
// process, at its end or when it is unloaded. The simulator itself stays, since at the end
// of the process other threads may still call the driver. A child forked from the process
// that loaded the library leaves the parent's world alone.
const std::uint32_t loading_process = platform::current_process_id();

__attribute__((destructor)) void leave_world_with_the_library() {
    if (platform::current_process_id() == loading_process) ostbus_sim::Simulator::current()->leave_world();
}

}  // namespace

#endif
