#pragma once
// The simulated driver of one process: its view of the shared World (channel list of
// the last enumeration, its own open handles with their receive events and transmit
// queues) and the delivery thread that carries frames written by other processes to
// this process's receive events and paces wire-timed buses.

#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ostbus32/obsim.h"
#include "platform/mutex.hpp"
#include "platform/named.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"
#include "world.hpp"

namespace ostbus_sim {

class Simulator : public std::enable_shared_from_this<Simulator> {
public:
    // This process's simulator, made by the first call of the driver. Each call holds it
    // while it runs, so that it goes only once nothing uses it any more.
    static std::shared_ptr<Simulator> current();
    // Takes this process's simulator away, if a call made one: the next call makes a new one.
    static std::shared_ptr<Simulator> take_current();

    Simulator() = default;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Driver operations (driver_operations.cpp; open and close in handles.cpp, the
    // operations on an open handle in handle_operations.cpp).
    void initialize();
    // obUnloadLibrary: this process's simulator closes its handles, lets go of the world and
    // goes, the pump with it; nothing of it stays once the calls still in it have returned.
    static obStatus unload_library();
    obStatus number_of_channels(std::int32_t* count);
    obStatus enum_hardware(std::int32_t* count);
    obStatus channel_data(std::int32_t channel, std::int32_t item, void* buffer, std::uint32_t size);
    obHandle open(std::int32_t channel, std::int32_t flags);
    obStatus close(obHandle handle);
    obStatus set_bus_params(obHandle handle, std::int32_t bit_rate, std::uint32_t tseg1, std::uint32_t tseg2,
                            std::uint32_t sjw, std::uint32_t samples, std::uint32_t sync_mode);
    obStatus set_bus_params_tq(obHandle handle, const obBusParamsTq& nominal, const obBusParamsTq* data);
    obStatus get_bus_params(obHandle handle, bool data_phase, std::int32_t* bit_rate, std::uint32_t* tseg1,
                            std::uint32_t* tseg2, std::uint32_t* sjw, std::uint32_t* samples,
                            std::uint32_t* sync_mode);
    obStatus output_control(obHandle handle, std::uint32_t driver_type);
    obStatus io_ctl(obHandle handle, std::uint32_t function, void* buffer, std::uint32_t size);
    obStatus bus_on_off(obHandle handle, bool on);
    obStatus read(obHandle handle, std::uint32_t* id, void* data, std::uint32_t* dlc, std::uint32_t* flags,
                  std::uint32_t* time, std::optional<std::uint32_t> timeout_ms);
    obStatus write(obHandle handle, std::uint32_t id, const void* data, std::uint32_t dlc, std::uint32_t flags);
    obStatus write_sync(obHandle handle, std::uint32_t timeout_ms);
    obStatus read_status(obHandle handle, std::uint32_t* flags);
    obStatus handle_data(obHandle handle, std::int32_t item, void* buffer, std::uint32_t size);
    obStatus error_text(obStatus status, char* buffer, std::uint32_t size);
    std::uint32_t version(std::uint32_t item);

    // Test control (test_control.cpp).
    std::int32_t reset(const char* json);
    std::int32_t add_interface(const char* json);
    std::int32_t remove_interface(std::int32_t index);
    std::int32_t inject(std::int32_t op, std::int32_t channel, std::int32_t item, std::int32_t status,
                        std::int32_t count);
    std::int32_t clear_injections();
    std::int32_t force_bus_off(std::int32_t channel);
    std::int32_t set_clock_offset(std::int64_t offset_us);
    std::int32_t call_log(obsim_call* out, std::int32_t max);
    std::int32_t clear_call_log();
    std::int32_t open_handle_count();

    // Lets go of the world for good, when the library leaves the process or is unloaded
    // (shared_world.cpp): this process's handles close, its pump is told to end, and the
    // world's named objects are removed unless another process holds them. Every call of
    // this simulator afterwards fails.
    void leave_world();

private:
    struct Queued {
        Frame frame;
        std::int64_t written_ns;
    };
    struct LocalHandle {
        std::uint64_t token = 0;
        // Shared with the wake-ups still to be given (release) and the retired events.
        std::shared_ptr<platform::Event> rx_event;
        std::deque<Queued> tx;
        std::uint64_t seen_sequence = 0;
    };
    struct ChannelRef {
        int interface_index;
        std::uint32_t generation;
        int channel;
    };
    // Both locks: this process's mutex, then the world's lock shared by the processes.
    struct Access {
        std::unique_lock<platform::Mutex> local;
        std::optional<platform::SharedLockGuard> named;
        obStatus status = obOK;
    };
    // A handle of this process, resolved against the world.
    struct Resolved {
        HandleSlot* slot = nullptr;
        LocalHandle* local = nullptr;
        InterfaceSlot* iface = nullptr;  // null when the interface was unplugged
        int channel = -1;                 // world channel number, -1 when unplugged
        int index = -1;
    };

    obStatus unload();

    // The shared world (shared_world.cpp).
    Access acquire();
    // Lets go of both locks, then sets the receive events that became due under them: a
    // reader woken while the writer still held the locks would only wait for them.
    void release(Access& access);
    bool relock(Access& access);
    void wait_until(Access& access, std::int64_t deadline_ns);
    bool open_world(Access& access);
    int world_channel(int interface_index, int channel) const;
    bool find_world_channel(int channel, int& interface_index, int& channel_on_interface) const;
    bool take_injection(int op, int channel, int item, obStatus& status);
    void log_call(int op, obHandle handle, int channel, std::initializer_list<std::int64_t> args,
                  obStatus status);
    void refresh_channel_list();
    void reap_dead_processes();
    std::int64_t world_time_us() const;

    // The handles of this process (handles.cpp; on_handle in handle_call.hpp).
    Resolved resolve(obHandle handle);
    void close_local_handles();
    void retire(LocalHandle& local);
    template <typename Body>
    obStatus on_handle(int op, obHandle handle, int item, std::initializer_list<std::int64_t> args, Body&& body);

    // One bit rate per physical channel (channel_rate.cpp): the other handle of the
    // channel whose bus parameters are in force, or -1; a handle taking over another's
    // parameters; a handle going on the bus, which takes the rate in force or, with init
    // access, holds its own; a handle's new parameters given to every other handle that
    // has its channel on the bus.
    int rate_holder(int index);
    void follow_bus_params(int from, int to);
    void join_channel_rate(int index);
    void spread_bus_params(int index);

    // Frames on the bus: delivery and the pump thread (pump.cpp), and the frames' time
    // on the wire (wire_timing.cpp).
    void deliver(int index, const Frame& frame);
    void wake_reader(LocalHandle& local);
    void transmit(int writer, Frame frame, std::int64_t end_ns);
    bool pump_transmit(int index, LocalHandle& local, std::int64_t now_ns);
    void start_pump();
    void stop_pump();
    void pump_loop();
    void pump_sleep(std::optional<std::int64_t> due_ns);
    bool other_process_holds_handles() const;

    platform::Mutex mutex_;
    platform::ConditionVariable changed_;
    std::optional<platform::SharedLock> world_lock_;
    std::optional<platform::NamedMapping> mapping_;
    World* world_ = nullptr;
    bool left_ = false;  // leave_world has run: the world is never opened again
    std::uint32_t pid_ = 0;
    std::uint32_t pid_start_stamp_ = 0;
    bool initialized_ = false;
    std::vector<ChannelRef> channels_;
    std::map<int, LocalHandle> handles_;
    // Receive events of the last few closed handles, kept a while so that a thread still
    // waiting on one never ends up waiting on an unrelated object that took its number.
    std::deque<std::shared_ptr<platform::Event>> retired_events_;
    bool notify_pending_ = false;
    // Receive events to set once the locks are let go (release).
    std::vector<std::shared_ptr<platform::Event>> due_wakes_;

    std::optional<platform::Event> pump_wake_;
    std::optional<platform::WaitableTimer> pump_timer_;
    // Set by pump_transmit: the end of the earliest wire-timed frame still queued here.
    std::optional<std::int64_t> next_frame_end_ns_;
    // The pump holds the simulator (and on Windows the library) until it has ended.
    platform::LibraryThread pump_;
    std::atomic<bool> pump_stop_{false};
    bool pump_running_ = false;  // under mutex_: the thread has not left its loop
    std::int64_t last_reap_ns_ = 0;
};

}  // namespace ostbus_sim
