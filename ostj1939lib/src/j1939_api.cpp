// The C interface of the J1939 stack.
//
// A process-wide registry maps handles to entries. Every call that names a handle takes
// the registry lock only to find, insert or remove the entry and to take a reference to
// it; work on one channel runs under that entry's lock. No call holds the registry lock
// while it waits, and no call holds an entry lock while it waits for a message or for a
// callback thread to end, so callbacks may call any function, also on their own channel.
// The read receiver has a lock of its own, held only to copy or replace it, so a read
// never waits behind an open or a close of its channel.
//
// A close or destroy stops its channel's callback thread first: no callback starts after
// it, and it waits only for the one in progress. Called from a callback, it never waits
// for its own thread, nor for a callback thread that itself waits in a close or destroy:
// two callbacks that close each other's channels would otherwise wait for ever.

#include "ostj1939lib/j1939_api.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostbus/network_system/network_system.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "ostj1939lib/j1939_api_testing.hpp"
#include "ostj1939lib/j1939_channel.hpp"
#include "platform/clock.hpp"
#include "platform/library_lifetime.hpp"
#include "platform/log.hpp"
#include "platform/releasing_export.hpp"
#include "platform/thread.hpp"

namespace ostj1939lib {
namespace {

constexpr std::string_view claim_log_target = "ostj1939lib";

// As many channels as the driver has handles: a channel beyond them could never open.
constexpr std::size_t max_channels = 256;
// Events an open channel keeps for its reader or callbacks; beyond, they are dropped and
// reported in their place.
constexpr std::size_t default_event_bound = 10000;
std::atomic<std::size_t> g_event_bound{default_event_bound};

namespace rc {
constexpr std::int32_t ok = J1939_RC_OK;
constexpr std::int32_t failure = J1939_RC_FAILURE;
constexpr std::int32_t wrong_state = J1939_RC_WRONG_STATE;
constexpr std::int32_t invalid_argument = J1939_RC_INVALID_ARGUMENT;
constexpr std::int32_t timeout = J1939_RC_TIMEOUT;
constexpr std::int32_t buffer_full = J1939_RC_BUFFER_FULL;
constexpr std::int32_t cannot_claim = J1939_RC_CANNOT_CLAIM;
constexpr std::int32_t buffer_too_small = J1939_RC_BUFFER_TOO_SMALL;
constexpr std::int32_t receive_error = J1939_RC_RECEIVE_ERROR;
}  // namespace rc

// The mapping of the stack's error codes for writes and options.
std::int32_t map_error(const J1939Error& error, bool write) {
    switch (error.code) {
        case error_code::invalid_argument: return rc::invalid_argument;
        case error_code::wrong_state: return rc::wrong_state;
        case -13: return write ? rc::buffer_full : rc::failure;
        default: return rc::failure;
    }
}

struct Callbacks {
    void* user = nullptr;
    J1939RxCallback rx = nullptr;
    J1939TxCallback tx = nullptr;
    J1939AddressClaimCallback ac = nullptr;

    bool any() const { return rx != nullptr || tx != nullptr || ac != nullptr; }
};

// What other threads know of one callback thread: whether it has ended, and whether it
// waits for other callback threads to end.
struct CallbackThreadState {
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool ended = false;

    void set_waiting(bool now) {
        {
            std::lock_guard lock(mutex);
            waiting = now;
        }
        changed.notify_all();
    }
    void set_ended() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
};

// The state of the callback thread running on this thread; none on other threads.
thread_local CallbackThreadState* t_callback_thread = nullptr;

struct CallbackThread {
    std::thread thread;
    std::shared_ptr<CallbackThreadState> state;
    QueueStopper stopper;  // ends the thread after the callback in progress
};

// One registered channel, behind its entry lock. A call that found the entry before it
// was destroyed finds no channel in it.
struct ChannelInfo {
    // The library stays loaded while the channel lives, whatever the application unloads.
    platform::LibraryHold keep_loaded;
    std::mutex mutex;
    std::unique_ptr<J1939Channel> channel;
    Callbacks callbacks;
    std::optional<CallbackThread> callback_thread;
    // Stopped callback threads not waited for yet: they end after the callback they
    // are in.
    std::vector<CallbackThread> finishing_threads;

    std::mutex reader_mutex;
    std::shared_ptr<EventReceiver> read_receiver;

    std::shared_ptr<EventReceiver> reader() {
        std::lock_guard lock(reader_mutex);
        return read_receiver;
    }
    void set_reader(std::shared_ptr<EventReceiver> receiver) {
        std::lock_guard lock(reader_mutex);
        read_receiver = std::move(receiver);
    }
    // Stops the current callback thread and keeps it among those to wait for.
    void retire_callback_thread() {
        if (callback_thread) {
            callback_thread->stopper.stop();
            finishing_threads.push_back(std::move(*callback_thread));
        }
        callback_thread.reset();
    }
    std::vector<CallbackThread> take_callback_threads() {
        retire_callback_thread();
        return std::exchange(finishing_threads, {});
    }
};

// Whether to wait for `other` to end: on an application thread always; on a callback
// thread until it has ended or waits itself. False when it was let go unfinished.
bool wait_for(CallbackThread& other) {
    if (t_callback_thread == nullptr) return true;
    t_callback_thread->set_waiting(true);
    bool ended = false;
    {
        std::unique_lock lock(other.state->mutex);
        other.state->changed.wait(lock, [&] { return other.state->ended || other.state->waiting; });
        ended = other.state->ended;
    }
    t_callback_thread->set_waiting(false);
    return ended;
}

// Waits for stopped callback threads to end (see wait_for); the others, and the calling
// thread when it is one of them, are let go and end once their callback returns. Nothing
// holds the library for a thread let go: its channel's hold goes with the channel, and the
// application may unload the library before the thread has returned into it. So the
// library then stays loaded for the rest of the process.
void end_callback_threads(std::vector<CallbackThread> threads) {
    for (CallbackThread& t : threads) {
        if (!t.thread.joinable()) continue;
        if (t.thread.get_id() != std::this_thread::get_id() && wait_for(t)) {
            t.thread.join();
        } else {
            platform::keep_loaded_until_exit();
            t.thread.detach();
        }
    }
}

struct Registry {
    std::mutex mutex;
    std::map<std::int32_t, std::shared_ptr<ChannelInfo>> channels;
    // Creations under way: the shared table is not configured while one runs, since the
    // new channel has already chosen where its claims and handle come from.
    std::size_t creating = 0;
};

// Lives until the process ends: channels that are never destroyed stay open to the end
// and are not torn down during static destruction. Unloading the library frees it when
// it holds no channel (a channel's threads are never joined there).
Registry& registry() {
    static Registry* const instance = [] {
        auto* created = new Registry;
        platform::release_at_unload([created] {
            bool empty = false;
            {
                std::lock_guard lock(created->mutex);
                empty = created->channels.empty() && created->creating == 0;
            }
            if (empty) delete created;
        });
        return created;
    }();
    return *instance;
}

std::shared_ptr<ChannelInfo> find(std::int32_t handle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.channels.find(handle);
    return it == r.channels.end() ? nullptr : it->second;
}

// Runs `body` on the entry of `handle` under its lock; `missing` when the handle is
// unknown or its channel was destroyed meanwhile.
template <typename R, typename F>
R with_channel(std::int32_t handle, R missing, F&& body) {
    std::shared_ptr<ChannelInfo> info = find(handle);
    if (!info) return missing;
    std::lock_guard lock(info->mutex);
    if (!info->channel) return missing;
    return body(*info);
}

// Counts a creation as under way for its lifetime, when there is room for one more
// channel.
class CreationUnderWay {
public:
    CreationUnderWay() {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        admitted_ = r.channels.size() + r.creating < max_channels;
        if (admitted_) ++r.creating;
    }
    ~CreationUnderWay() {
        if (!admitted_) return;
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        --r.creating;
    }
    bool admitted() const { return admitted_; }
    CreationUnderWay(const CreationUnderWay&) = delete;
    CreationUnderWay& operator=(const CreationUnderWay&) = delete;

private:
    bool admitted_ = false;
};

// Whether the header goes on the bus as it is: a priority of 0 to 7, a parameter group
// of 18 bits whose low byte is 0 when it has a destination (PDU1 format, where that byte
// carries the destination), and a source that is not the global address.
bool header_fits(const J1939Header& header) {
    if (header.priority > 7 || header.pgn > 0x3FFFFu) return false;
    const bool pdu1 = ((header.pgn >> 8) & 0xFFu) < 0xF0u;
    if (pdu1 && (header.pgn & 0xFFu) != 0) return false;
    return header.source_address != global_address;
}

// Runs `body`, turning anything thrown into `on_throw`: nothing crosses the C boundary.
// Notes the application's call first (see platform::note_application_call).
template <typename R, typename F>
R guarded(R on_throw, F&& body) {
    platform::note_application_call();
    try {
        return body();
    } catch (...) {
        return on_throw;
    }
}

// ---------------------------------------------------------------------------------------
// Callback thread

void note_loss(std::int32_t handle, const ChannelEvent& event) {
    if (event.lost != 0) {
        logging::warn(claim_log_target, "{} events of channel {} lost: its event queue was full", event.lost, handle);
    }
}

void deliver(std::int32_t handle, const Callbacks& cb, const ChannelEvent& event) {
    const J1939Message& m = event.message;
    const std::uint64_t timestamp = m.timestamp.value_or(0);
    switch (event.kind) {
        case ChannelEventKind::Received:
            if (cb.rx) {
                const bool has_data = m.data && !m.data->empty();
                cb.rx(handle, cb.user, m.header, timestamp, has_data ? m.data->data() : nullptr,
                      static_cast<std::uint32_t>(m.size()), 0);
            }
            break;
        case ChannelEventKind::ReceiveError:
        case ChannelEventKind::FramesLost:
            // A failed frame, or frames lost here (without a header of their own).
            note_loss(handle, event);
            if (cb.rx) cb.rx(handle, cb.user, m.header, timestamp, nullptr, 0, 1);
            break;
        case ChannelEventKind::Transmitted:
            if (cb.tx) cb.tx(handle, cb.user, event.tx_tag, m.header, timestamp, 0);
            break;
        case ChannelEventKind::TransmitFailed:
            if (cb.tx) cb.tx(handle, cb.user, event.tx_tag, m.header, timestamp, 1);
            break;
        case ChannelEventKind::AddressClaimChanged:
            if (!cb.ac) break;
            if (event.state == AddressClaimState::Claimed) cb.ac(handle, cb.user, event.address, 1);
            if (event.state == AddressClaimState::CannotClaim) cb.ac(handle, cb.user, event.address, 0);
            break;
    }
}

void run_callback_thread(std::int32_t handle, Callbacks callbacks, std::shared_ptr<EventReceiver> events,
                         std::shared_ptr<CallbackThreadState> state) {
    t_callback_thread = state.get();
    while (std::optional<ChannelEvent> event = events->receive()) {
        try {
            deliver(handle, callbacks, *event);
        } catch (...) {
            // A callback that throws loses its event; later events still arrive.
        }
    }
    t_callback_thread = nullptr;
    state->set_ended();
}

// ---------------------------------------------------------------------------------------
// Creating a channel

// The device of a new channel, off the bus; the failure's return code otherwise.
ost::Result<std::shared_ptr<ostbus::CanDevice>, std::int32_t> new_device(std::uint32_t channel,
                                                                        std::uint32_t bitrate) {
    ostbus::NetworkSystem& network = ostbus::NetworkSystem::instance();
    ostbus::ChannelFilter filter;
    filter.channel = channel;
    auto found = network.list_channels(filter);
    if (!found) {
        logging::error(claim_log_target, "Failed to find CAN channels: {}", found.error());
        return ost::fail(rc::wrong_state);
    }
    if (found->empty()) {
        logging::error(claim_log_target, "No CAN channels found matching selection criteria");
        return ost::fail(rc::wrong_state);
    }
    const ostbus::ChannelIdentity identity = found->front();

    const double rate = static_cast<double>(bitrate);
    ostbus::BusSettings settings;
    settings.config = ostbus::BusConfig::classic(ostbus::BusTiming{rate, bitrate <= 500000 ? 0.875 : 0.75, 0.001, 0.001});
    auto bus = network.get_or_create_bus(settings, identity);
    if (!bus) {
        logging::error(claim_log_target, "Failed to find or create CAN bus with specified parameters");
        return ost::fail(rc::wrong_state);
    }

    ostbus::CanDeviceConfig config(identity);
    config.bus_on = false;
    auto device = ostbus::CanDevice::create(fmt::format("ostj1939lib_{}", channel), *bus, config);
    if (!device) {
        logging::error(claim_log_target, "Failed to create CAN device: {}", device.error());
        return ost::fail(rc::failure);
    }
    return std::move(*device);
}

// Waits until the device has accepted its settings; false after 1 s.
bool wait_configured(ostbus::CanDevice& device) {
    using ostbus::CanDeviceEvent;
    using ostbus::EventKind;
    auto waiter = ostbus::CapturingEventWaiter<CanDeviceEvent>::create(
        "j1939_create_channel_configured", device.notifier(),
        {CanDeviceEvent(EventKind::Configured), CanDeviceEvent(EventKind::Misconfigured)});
    if (device.is_open()) return true;
    // The device starts opening on its own thread as soon as it exists: it may have
    // reported configured before the waiter listened.
    if (device.state_name() == "configured") return true;
    auto seen = waiter->wait_event(std::chrono::seconds(1));
    if (seen && seen->kind() == EventKind::Configured) return true;
    logging::error(claim_log_target, "CAN device did not reach 'configured' state within timeout: {}", device.state_name());
    return false;
}

std::int32_t create_channel(std::uint32_t channel, std::uint32_t bitrate) {
    if (bitrate < ostbus::classic_min_bit_rate || bitrate > ostbus::classic_max_bit_rate) {
        logging::error(claim_log_target, "Unsupported bit rate: {}", bitrate);
        return rc::invalid_argument;
    }
    const CreationUnderWay under_way;
    if (!under_way.admitted()) {
        logging::error(claim_log_target, "Too many J1939 channels: {} at most", max_channels);
        return rc::failure;
    }
    auto made = new_device(channel, bitrate);
    if (!made) return made.error();
    std::shared_ptr<ostbus::CanDevice> device = std::move(*made);
    // A device that did not become ready is released with its bus.
    if (!wait_configured(*device)) return rc::failure;
    auto created = J1939Channel::create(device);
    if (!created) return rc::failure;
    // Back on the bus after its device reopened, the channel announces its addresses
    // there again.
    (*created)->set_claim_again_on_reopen(true);
    const std::int32_t handle = (*created)->handle();
    logging::info(claim_log_target, "Creating J1939 channel with handle {}", handle);

    auto info = std::make_shared<ChannelInfo>();
    info->channel = std::move(*created);
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (!r.channels.contains(handle)) {
            r.channels.emplace(handle, info);
            return handle;
        }
    }
    logging::error(claim_log_target, "Channel handle collision");
    return rc::failure;  // the new channel is dropped with `info`
}

// ---------------------------------------------------------------------------------------
// The log file

std::string rfc3339_utc_ms(std::int64_t ms_since_epoch) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(ms_since_epoch)};
    const sys_days day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> time(t - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// Writes records of level Info and more severe, one line each, to standard output and
// to the log file.
class FileAndConsoleLogger final : public logging::Logger {
public:
    explicit FileAndConsoleLogger(std::FILE* file) : file_(file) {}
    ~FileAndConsoleLogger() override { std::fclose(file_); }

    bool enabled(const logging::Metadata& meta) const override { return meta.level <= logging::Level::Info; }

    void write(const logging::Record& record) override {
        const std::string line = fmt::format("{} [{}][{}] {}\n", rfc3339_utc_ms(platform::wall_clock_ms()),
                                             logging::level_name(record.meta.level), record.meta.target,
                                             record.message);
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }

    void flush() override {
        std::lock_guard lock(mutex_);
        std::fflush(stdout);
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace

void set_event_bound_for_testing(std::size_t bound) { g_event_bound.store(bound == 0 ? default_event_bound : bound); }

std::uint64_t events_dropped_for_testing(std::int32_t handle) {
    const std::shared_ptr<ChannelInfo> info = find(handle);
    const std::shared_ptr<EventReceiver> events = info ? info->reader() : nullptr;
    return events ? events->dropped_since_last_loss() : 0;
}

}  // namespace ostj1939lib

using namespace ostj1939lib;

extern "C" {

std::int32_t J1939_CALL j1939_create_channel(std::uint32_t channel, std::uint32_t /*reserved*/,
                                             std::uint32_t bitrate) {
    return guarded(rc::failure, [&] { return create_channel(channel, bitrate); });
}

// Destroying the channel lets go of its hold on the library: the export gives the last
// reference back on its way out (platform/releasing_export.hpp).
std::int32_t J1939_CALL ostj1939_destroy_channel(std::int32_t handle) {
    const platform::LastReferenceFrame frame;
    return guarded(rc::failure, [&] {
        std::shared_ptr<ChannelInfo> info;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            auto it = r.channels.find(handle);
            if (it == r.channels.end()) return rc::wrong_state;
            info = std::move(it->second);
            r.channels.erase(it);
        }
        std::int32_t result = rc::ok;
        std::vector<CallbackThread> callback_threads;
        {
            std::lock_guard lock(info->mutex);
            if (!info->channel) return rc::wrong_state;  // destroyed by another call meanwhile
            // No callback starts from here on.
            callback_threads = info->take_callback_threads();
            if (info->channel->is_open() && !info->channel->close()) result = rc::failure;
            // Dropping the channel ends whatever a failed close left running.
            info->channel.reset();
            info->set_reader(nullptr);
        }
        // No callback runs with the application's pointer once this returns.
        end_callback_threads(std::move(callback_threads));
        return result;
    });
}

std::int32_t J1939_CALL j1939_open_channel(std::int32_t handle) {
    return guarded(rc::failure, [&] {
        return with_channel(handle, rc::wrong_state, [&](ChannelInfo& info) {
            auto opened = info.channel->open(g_event_bound.load());
            if (!opened) return rc::failure;
            auto events = std::make_shared<EventReceiver>(std::move(*opened));
            const Callbacks callbacks = info.callbacks;
            if (!callbacks.any()) {
                info.set_reader(std::move(events));
                return rc::ok;
            }
            auto state = std::make_shared<CallbackThreadState>();
            const QueueStopper stopper = events->stopper();
            auto thread = platform::start_thread(
                fmt::format("J1939ChannelInfo({})::callback_thread", handle),
                [handle, callbacks, events, state] { run_callback_thread(handle, callbacks, events, state); });
            if (!thread) {
                logging::error(claim_log_target, "Failed to start callback thread: {}", thread.error().message);
                (void)info.channel->close();
                return rc::failure;
            }
            info.retire_callback_thread();
            info.callback_thread = CallbackThread{std::move(*thread), std::move(state), stopper};
            return rc::ok;
        });
    });
}

std::int32_t J1939_CALL j1939_close_channel(std::int32_t handle) {
    return guarded(rc::failure, [&] {
        std::shared_ptr<ChannelInfo> info = find(handle);
        if (!info) return rc::wrong_state;
        std::vector<CallbackThread> callback_threads;
        {
            std::lock_guard lock(info->mutex);
            if (!info->channel) return rc::wrong_state;
            if (!info->channel->is_open()) return rc::ok;
            // No callback starts from here on, also when the close fails: a failed close
            // leaves no frame handler, so nothing would come any more.
            info->retire_callback_thread();
            if (!info->channel->close()) return rc::failure;
            info->set_reader(nullptr);
            callback_threads = info->take_callback_threads();
        }
        end_callback_threads(std::move(callback_threads));
        return rc::ok;
    });
}

std::int32_t J1939_CALL j1939_claim_address(std::int32_t handle, std::uint8_t address, std::uint64_t name) {
    return guarded(rc::failure, [&] {
        return with_channel(handle, rc::wrong_state, [&](ChannelInfo& info) {
            return info.channel->claim_address(address, name) ? rc::ok : rc::failure;
        });
    });
}

std::int32_t J1939_CALL j1939_remove_address_claim(std::int32_t handle, std::uint8_t address) {
    return guarded(rc::failure, [&] {
        return with_channel(handle, rc::wrong_state, [&](ChannelInfo& info) {
            return info.channel->remove_address_claim(address) ? rc::ok : rc::failure;
        });
    });
}

std::int32_t J1939_CALL j1939_configure_shared_address_table(void) {
    return guarded(rc::failure, [&] {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.channels.empty() || r.creating > 0) return rc::failure;
        if (shared_data_manager()) return rc::failure;
        auto manager = SharedDataManager::create();
        if (!manager) return rc::failure;
        return set_shared_data_manager(std::move(*manager)) ? rc::ok : rc::failure;
    });
}

std::int32_t J1939_CALL j1939_register_callbacks(std::int32_t handle, void* user, J1939RxCallback rx,
                                                 J1939TxCallback tx, J1939AddressClaimCallback ac) {
    return guarded(rc::failure, [&] {
        return with_channel(handle, rc::wrong_state, [&](ChannelInfo& info) {
            if (info.channel->is_open()) return rc::wrong_state;
            info.callbacks = Callbacks{user, rx, tx, ac};
            return rc::ok;
        });
    });
}

J1939ReadResult J1939_CALL j1939_read(std::int32_t handle, std::uint8_t* buffer, std::uint32_t size,
                                      std::int32_t timeout_ms) {
    J1939ReadResult failed{};
    failed.status = rc::failure;
    return guarded(failed, [&] {
        J1939ReadResult result{};
        std::shared_ptr<EventReceiver> events;
        // Not under the entry lock, which an open or close of the channel holds while it
        // waits for the device.
        if (std::shared_ptr<ChannelInfo> info = find(handle)) events = info->reader();
        if (!events) {
            result.status = rc::wrong_state;
            return result;
        }
        // One deadline for the whole call, however many events are passed over.
        std::optional<Instant> deadline;
        if (timeout_ms >= 0) deadline = monotonic_now() + std::chrono::milliseconds(timeout_ms);
        // A message with data stays queued for a caller that gave no buffer.
        const auto takes = [buffer](const ChannelEvent& next) {
            return buffer != nullptr || next.kind != ChannelEventKind::Received || next.message.size() == 0;
        };
        for (;;) {
            auto received = events->receive_if(deadline, takes);
            switch (received.status) {
                case ReceiveStatus::Item: break;
                case ReceiveStatus::TimedOut: result.status = rc::timeout; return result;
                case ReceiveStatus::Ended: result.status = rc::failure; return result;
                case ReceiveStatus::Refused: result.status = rc::invalid_argument; return result;
            }
            const std::optional<ChannelEvent>& event = received.item;
            const J1939Message& m = event->message;
            switch (event->kind) {
                case ChannelEventKind::Received: {
                    const std::size_t length = m.size();
                    if (length > size) {
                        // The message is lost.
                        result.status = rc::buffer_too_small;
                        return result;
                    }
                    if (length > 0) std::memcpy(buffer, m.data->data(), length);
                    result.status = rc::ok;
                    result.header = m.header;
                    result.timestamp = m.timestamp.value_or(0);
                    result.length = static_cast<std::uint32_t>(length);
                    return result;
                }
                case ChannelEventKind::ReceiveError:
                case ChannelEventKind::FramesLost:
                    note_loss(handle, *event);
                    result.status = rc::receive_error;
                    result.header = m.header;
                    result.timestamp = m.timestamp.value_or(0);
                    return result;
                case ChannelEventKind::AddressClaimChanged:
                    if (event->state == AddressClaimState::CannotClaim) {
                        result.status = rc::cannot_claim;
                        return result;
                    }
                    break;
                case ChannelEventKind::Transmitted:
                case ChannelEventKind::TransmitFailed: break;
            }
        }
    });
}

std::int32_t J1939_CALL j1939_write(std::int32_t handle, J1939Header header, const std::uint8_t* data,
                                    std::int32_t length, std::uint32_t tx_tag) {
    return guarded(rc::failure, [&] {
        if (length < 0 || (data == nullptr && length > 0)) return rc::invalid_argument;
        if (!header_fits(header)) {
            logging::error(claim_log_target, "Failed to write message: {}", "Invalid header");
            return rc::invalid_argument;
        }
        if (!find(handle)) return rc::wrong_state;
        // Refused before anything is copied: no message is longer.
        if (static_cast<std::size_t>(length) > max_message_size) {
            logging::error(claim_log_target, "Failed to write message: {}", "Invalid message size");
            return rc::invalid_argument;
        }
        J1939Message message;
        message.header = header;
        message.header.padding = 0;
        if (length > 0) message.data.emplace(data, data + length);
        std::optional<std::uint32_t> tag;
        if (tx_tag != 0) tag = tx_tag;

        return with_channel(handle, rc::wrong_state, [&](ChannelInfo& info) {
            SendStatus sent = info.channel->send(std::move(message), tag);
            if (sent) return rc::ok;
            logging::error(claim_log_target, "Failed to write message: {}", sent.error().message);
            return map_error(sent.error(), true);
        });
    });
}

std::int32_t J1939_CALL j1939_set_channel_option(std::int32_t handle, std::uint32_t option, std::uint32_t value) {
    return guarded(rc::failure, [&] {
        return with_channel(handle, rc::wrong_state, [&](ChannelInfo& info) {
            J1939Status set = info.channel->set_option(option, value);
            return set ? rc::ok : map_error(set.error(), false);
        });
    });
}

J1939OptionResult J1939_CALL j1939_get_channel_option(std::int32_t handle, std::uint32_t option) {
    return guarded(J1939OptionResult{rc::failure, 0}, [&] {
        return with_channel(handle, J1939OptionResult{rc::wrong_state, 0}, [&](ChannelInfo& info) {
            auto value = info.channel->get_option(option);
            if (!value) return J1939OptionResult{map_error(value.error(), false), 0};
            return J1939OptionResult{rc::ok, *value};
        });
    });
}

std::int32_t J1939_CALL j1939_start_log(void) {
    return guarded(rc::failure, [&] {
        // Binary: lines end with "\n" on every system.
        std::FILE* file = std::fopen("ostj1939lib.log", "ab");
        if (file == nullptr) {
            logging::error(claim_log_target, "Error creating log file: {}", std::strerror(errno));
            return rc::failure;
        }
        if (!logging::install(std::make_unique<FileAndConsoleLogger>(file))) {
            logging::error(claim_log_target, "Failed to initialize logging: {}", "a logger is already installed");
            return rc::failure;
        }
        logging::info(claim_log_target, "Logging started");
        return rc::ok;
    });
}

}  // extern "C"

OST_RELEASING_EXPORT(j1939_destroy_channel, ostj1939_destroy_channel, 4);
