#include "ostbus/network_system/can_device.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>

#include "ostbus/driver_io.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/log.hpp"
#include "platform/sync.hpp"
#include "platform/thread.hpp"

namespace ostbus {
namespace detail {

// What the read thread of one handle shares with whoever takes that handle away. The
// handle's receive event is closed with the handle, so nobody closes the handle while
// the reader may still wait on that event: the taker cancels the reader, cuts its wait
// short and waits until it has left the wait.
struct ReaderLink {
    explicit ReaderLink(platform::Event stop_event) : stop(std::move(stop_event)) {}
    std::atomic<bool> cancelled{false};
    std::mutex wait_mutex;  // held by the reader while it waits on the receive event
    platform::Event stop;
    // Set by the reader when it reads a batch (under the handle lock) and cleared once the
    // batch is published, so that a planned close publishes what it reads last after it.
    // The mutex is taken for nothing else.
    std::mutex publish_mutex;
    std::condition_variable published;
    bool publishing = false;
    // A loss was marked at the end of a batch that no frame has carried since (read and
    // written under the handle lock).
    bool loss_told = false;
};

// The handle slot: the open channel, the reader started for it, and what the reader
// reports. Its mutex is the handle lock.
struct HandleSlot {
    std::mutex mutex;
    std::optional<CanHandle> handle;
    std::shared_ptr<ReaderLink> link;
    bool closing = false;  // the device is shutting down: no new handle goes in
    bool lost = false;     // the reader found the channel gone
};

struct CanDeviceContext {
    CanDeviceContext(std::string device_name, std::shared_ptr<BusDevice> device_bus, CanDeviceConfig config,
                     std::shared_ptr<ThreadControl> step_runtime, std::shared_ptr<ThreadControl> cfg_runtime)
        : name(std::move(device_name)),
          bus(std::move(device_bus)),
          notifier(Notifier<CanDeviceEvent>::create()),
          step(std::move(step_runtime)),
          cfg(std::move(cfg_runtime)),
          slot(std::make_shared<HandleSlot>()),
          active(std::move(config)) {}

    ~CanDeviceContext() {
        // Shutdown has joined it, or left it to end by itself.
        if (reader.joinable()) reader.detach();
    }

    const std::string name;
    const std::shared_ptr<BusDevice> bus;
    const std::shared_ptr<Notifier<CanDeviceEvent>> notifier;
    const std::shared_ptr<ThreadControl> step;
    const std::shared_ptr<ThreadControl> cfg;
    const std::shared_ptr<HandleSlot> slot;

    mutable std::mutex config_mutex;  // the active configuration and what it was opened with
    CanDeviceConfig active;
    // The bus's settings at the last opening that the driver accepted.
    std::shared_ptr<const BusSettings> opened_with;
    std::mutex pending_mutex;
    std::optional<CanDeviceConfig> pending;
    std::mutex exclusive_mutex;
    bool exclusive_held = false;
    std::mutex reader_mutex;  // the reader slot
    std::thread reader;
    std::atomic<std::int32_t> open_status{obOK};  // of the last attempt to open the channel
    // Whether the driver acknowledges the frames this device writes (set_tx_acks).
    std::atomic<bool> tx_acks{true};
};

}  // namespace detail

namespace {

using Context = detail::CanDeviceContext;
using Result = HandlerResult<Context, DeviceEvent>;
using detail::HandleSlot;
using detail::ReaderLink;

constexpr const char* target = "ostbus::network_system::can_device";
constexpr std::chrono::seconds misconfigured_retry(1);
// The most frames the read thread passes on in one batch. A writer as fast as the reader
// keeps the driver's queue from ever running empty: an unbounded batch would then hold
// back every frame until the writer pauses.
constexpr std::size_t reader_batch_limit = 256;

// The handle slot whose reader runs on this thread, if any.
thread_local const HandleSlot* reading_for = nullptr;

void publish(Context& ctx, EventKind kind) { ctx.notifier->notify(CanDeviceEvent(kind)); }

CanDeviceConfig active_config(const Context& ctx) {
    std::lock_guard lock(ctx.config_mutex);
    return ctx.active;
}

void arm_retry(Context& ctx) { ctx.step->schedule(active_config(ctx).retry_delay); }

// Stops the reader of a handle that has been taken out of the slot and waits until it
// no longer waits on the handle's receive event.
void retire(const std::shared_ptr<ReaderLink>& link) {
    if (!link) return;
    link->cancelled.store(true);
    link->stop.set();
    std::lock_guard wait_lock(link->wait_mutex);
}

enum class CloseReason { UpExit, Release, Shutdown };

// How long a planned close lets the driver send the frames it has accepted.
constexpr std::uint32_t flush_limit_ms = 1000;
// How long a planned close waits for the reader to publish its last batch before it
// publishes what it read itself.
constexpr std::chrono::seconds last_batch_limit(2);

void note_losses(obHandle handle, std::vector<CanMessage>& batch, bool& told);
void close_driver_handle(CanHandle handle, CloseReason reason);

// Before a planned close: the driver sends what it has accepted (bounded), and what
// arrived meanwhile, the acknowledgements of those frames among it, is read out, so
// that nothing the users asked to hear of goes with the handle. Under the handle lock.
std::vector<CanMessage> flush_handle(HandleSlot& slot) {
    const obHandle h = slot.handle->driver_handle();
    // A bus that is off sends nothing: then nothing is waited for.
    std::uint32_t bus_status = 0;
    if (obReadStatus(h, &bus_status) == obOK && (bus_status & obSTAT_BUS_OFF) != 0) {
        if (bus_status & obSTAT_TX_PENDING) {
            logging::warn(target, "Frames still queued on {} at a planned close: the bus is off", *slot.handle);
        }
    } else if (const obStatus synced = obWriteSync(h, flush_limit_ms); synced != obOK) {
        logging::warn(target, "Frames still queued on {} at a planned close: {}", *slot.handle, DriverStatus(synced));
    }
    DriverResult<std::vector<CanMessage>> rest = slot.handle->read(0);
    if (!rest) return {};
    bool told = slot.link ? slot.link->loss_told : false;
    note_losses(h, *rest, told);
    return std::move(*rest);
}

// Takes the handle out of the slot and closes it; its reader finds the slot empty and
// ends. All under the handle lock, so whoever takes the lock next finds the channel
// closed (shutdown relies on that when a bus thread is leaving `up` at the same time).
// A planned close (`flush`) first lets the driver finish, and publishes the frames read
// last once the reader has published its last batch.
void close_handle(Context& ctx, CloseReason reason, bool flush = false) {
    std::vector<CanMessage> last;
    std::shared_ptr<ReaderLink> link;
    {
        std::lock_guard lock(ctx.slot->mutex);
        if (flush && ctx.slot->handle && !ctx.slot->lost) last = flush_handle(*ctx.slot);
        std::optional<CanHandle> handle = std::move(ctx.slot->handle);
        ctx.slot->handle.reset();
        link = std::exchange(ctx.slot->link, nullptr);
        retire(link);
        if (handle) close_driver_handle(std::move(*handle), reason);
    }
    if (last.empty()) return;
    if (link && reading_for != ctx.slot.get()) {
        std::unique_lock lock(link->publish_mutex);
        if (!link->published.wait_for(lock, last_batch_limit, [&] { return !link->publishing; })) {
            logging::warn(target, "CanDevice {}: reader still busy with its last batch at a planned close", ctx.name);
        }
    }
    ctx.notifier->notify(CanDeviceEvent::frames(std::move(last)));
}

void close_driver_handle(CanHandle handle, CloseReason reason) {
    const obHandle h = handle.driver_handle();
    switch (reason) {
        case CloseReason::UpExit: {
            const obStatus off = obBusOff(h);
            if (off != obOK) {
                logging::error(target, "Failed to bus off CAN handle during up state exit: {}", DriverStatus(off));
            }
            const DriverStatus closed = handle.close();
            if (!closed.ok()) logging::error(target, "Failed to close CAN handle during up state exit: {}", closed);
            break;
        }
        case CloseReason::Release:
            break;  // closed when released below
        case CloseReason::Shutdown:
            obBusOff(h);
            logging::debug(target, "Closing CAN handle {} during shutdown", handle);
            handle.close();
            break;
    }
}

bool take_lost(Context& ctx) {
    std::lock_guard lock(ctx.slot->mutex);
    return std::exchange(ctx.slot->lost, false);
}

// ---- the read thread ----

// The driver marks a loss of received frames on the next frame it keeps and shows it in
// its status until that frame is read. A loss at the end of a burst has no next frame:
// when nothing is left to read and the status still tells of a loss, the batch ends with
// a loss mark, and the frame that later carries the mark of that same loss gives it up,
// so that each loss reaches the users once. `told`: a loss was marked that no frame has
// carried since.
void note_losses(obHandle handle, std::vector<CanMessage>& batch, bool& told) {
    if (told) {
        const auto marked = std::find_if(batch.begin(), batch.end(),
                                         [](const CanMessage& frame) { return frame.flag.any(overrun_flags); });
        if (marked == batch.end()) return;
        marked->flag.bits &= ~overrun_flags;
        told = false;
    }
    std::uint32_t status = 0;
    if (obReadStatus(handle, &status) != obOK) return;
    // Frames still queued (come since the last read): the next of them carries the loss.
    if (status & obSTAT_RX_PENDING) return;
    std::uint32_t lost = 0;
    if (status & obSTAT_HW_OVERRUN) lost |= CanMsgFlags::HW_OVERRUN;
    if (status & obSTAT_SW_OVERRUN) lost |= CanMsgFlags::SW_OVERRUN;
    if (lost == 0) return;
    batch.push_back(loss_mark(lost, batch.empty() ? 0 : batch.back().timestamp));
    told = true;
}

void read_loop(const std::weak_ptr<HandleSlot>& slot_ref, const std::weak_ptr<Notifier<CanDeviceEvent>>& notifier_ref,
               const std::weak_ptr<ThreadControl>& step_ref, ReaderWaitHandle& wait,
               const std::shared_ptr<ReaderLink>& link) {
    // The pair's timer is never armed: the reader waits for frames and its stop only.
    const std::array<platform::NativeHandle, 2> handles{wait.receive_event, link->stop.handle()};
    for (;;) {
        DriverResult<std::vector<CanMessage>> batch = std::vector<CanMessage>{};
        bool full = false;  // frames may be left queued: read on without waiting
        {
            const std::shared_ptr<HandleSlot> slot = slot_ref.lock();
            if (!slot) return;
            std::lock_guard lock(slot->mutex);
            if (!slot->handle || slot->link != link) return;
            batch = slot->handle->read(0, reader_batch_limit);
            if (batch) {
                full = batch->size() == reader_batch_limit;
                note_losses(slot->handle->driver_handle(), *batch, link->loss_told);
                if (!batch->empty()) {
                    std::lock_guard publish_lock(link->publish_mutex);
                    link->publishing = true;
                }
            } else {
                slot->lost = true;
            }
        }
        if (!batch) {
            // The channel is gone (unplugged, driver failure): the device leaves `up` so its
            // users see it, and reopens later.
            logging::error(target, "Failed to read from CAN handle: {}, exiting read thread", batch.error());
            if (const std::shared_ptr<ThreadControl> step = step_ref.lock()) step->schedule(std::chrono::nanoseconds::zero());
            return;
        }
        if (!batch->empty()) {
            if (const auto notifier = notifier_ref.lock()) notifier->notify(CanDeviceEvent::frames(std::move(*batch)));
            {
                std::lock_guard publish_lock(link->publish_mutex);
                link->publishing = false;
            }
            link->published.notify_all();
        }
        // The receive event wakes the reader for the next frames and the stop event when the
        // handle is taken away, so an idle reader sleeps for good. The driver wakes the
        // reader for a frame that finds its queue empty only: after a full batch it reads on.
        std::lock_guard wait_lock(link->wait_mutex);
        if (link->cancelled.load()) return;
        if (!full) platform::wait_any(handles);
    }
}

// ---- opening the channel ----

obStatus set_tx_acks_on(obHandle handle, bool on) {
    std::uint32_t value = on ? 1 : 0;
    return obIoCtl(handle, obIOCTL_SET_TXACK, &value, sizeof value);
}

// 1, or the status that made it fail.
std::int32_t open_handle(Context& ctx) {
    {
        std::lock_guard lock(ctx.slot->mutex);
        if (ctx.slot->closing) return obERR_INVHANDLE;  // shutting down: open nothing new
    }
    std::lock_guard config_lock(ctx.config_mutex);
    const CanDeviceConfig& config = ctx.active;
    const CanOpenFlags flags = config.exclusive ? CanOpenFlags(CanOpenFlags::EXCLUSIVE) : CanOpenFlags();
    DriverResult<CanHandle> opened = ctx.bus->with_settings([&](const BusSettings& settings) {
        return NetworkSystem::instance().open_channel(settings, config.identity, flags);
    });
    if (!opened) return opened.error().value;
    CanHandle handle = std::move(*opened);  // released (closed) on every failure below
    ctx.opened_with = handle.bus();
    const obHandle h = handle.driver_handle();

    obStatus status = obSetBusOutputControl(h, config.silent ? obDRIVER_SILENT : obDRIVER_NORMAL);
    if (status != obOK) return status;
    const bool tx_acks = ctx.tx_acks.load();
    for (const std::uint32_t function :
         {obIOCTL_SET_TXACK, obIOCTL_SET_TIMER_SCALE, obIOCTL_SET_LOCAL_TXACK, obIOCTL_SET_LOCAL_TXECHO}) {
        std::uint32_t on = function == obIOCTL_SET_TXACK ? tx_acks : 1;
        status = obIoCtl(h, function, &on, sizeof on);
        if (status != obOK) return status;
    }
    if (!config.bus_on) return 1;  // the channel took its settings; it stays closed

    status = obBusOn(h);
    if (status != obOK) return status;

    platform::NativeHandle receive_event = platform::invalid_handle;
    status = obIoCtl(h, obIOCTL_GET_EVENTHANDLE, &receive_event, sizeof receive_event);
    std::optional<ReaderWaitHandle> wait;
    std::shared_ptr<ReaderLink> link;
    if (status == obOK) {
        ost::Result<ReaderWaitHandle> created = create_wait_handle(receive_event);
        ost::Result<platform::Event> stop = platform::Event::create();
        if (created && stop) {
            wait.emplace(std::move(*created));
            link = std::make_shared<ReaderLink>(std::move(*stop));
        } else {
            // The process is out of events or timers: a shortage, as for a read thread
            // that cannot be started, not a failure of the driver.
            status = obERR_NOMEM;
        }
    }
    if (status != obOK) {
        logging::error(target, "Failed to create wait handle: {}, closing handle", DriverStatus(status));
        return status;
    }

    {
        std::lock_guard lock(ctx.slot->mutex);
        if (ctx.slot->closing) return obERR_INVHANDLE;
        if (ctx.slot->handle) {
            logging::warn(target, "Replacing existing CAN handle {}, dropping old handle", *ctx.slot->handle);
            retire(ctx.slot->link);
            ctx.slot->handle.reset();  // released: closed
        }
        // A change of the acknowledgements since they were set above finds the handle
        // here, or was made before this lock: apply it now.
        if (ctx.tx_acks.load() != tx_acks) set_tx_acks_on(h, !tx_acks);
        ctx.slot->handle = std::move(handle);
        ctx.slot->link = link;
        ctx.slot->lost = false;
    }

    // The new reader first waits for the one before it, so that batches never overlap;
    // nobody here waits for a reader (it may be busy in a subscriber that needs a lock
    // this thread holds).
    std::lock_guard reader_lock(ctx.reader_mutex);
    auto previous = std::make_shared<std::thread>(std::move(ctx.reader));
    auto wait_objects = std::make_shared<ReaderWaitHandle>(std::move(*wait));
    std::weak_ptr<HandleSlot> slot_ref = ctx.slot;
    std::weak_ptr<Notifier<CanDeviceEvent>> notifier_ref = ctx.notifier;
    std::weak_ptr<ThreadControl> step_ref = ctx.step;
    ost::Result<std::thread> started = platform::start_thread(
        ctx.name + "_rx",
        [previous, slot_ref, notifier_ref, step_ref, wait_objects, link] {
            if (previous->joinable()) previous->join();
            reading_for = slot_ref.lock().get();
            read_loop(slot_ref, notifier_ref, step_ref, *wait_objects, link);
            reading_for = nullptr;
        },
        platform::ThreadPriority::Normal);
    if (!started) {
        ctx.reader = std::move(*previous);  // the thread never ran
        return obERR_NOMEM;
    }
    ctx.reader = std::move(*started);
    return 1;
}

// ---- states ----

Result state_waiting(Context&, const DeviceEvent&, std::uint32_t);
Result state_opening(Context&, const DeviceEvent&, std::uint32_t);
Result state_up(Context&, const DeviceEvent&, std::uint32_t);
Result state_configured(Context&, const DeviceEvent&, std::uint32_t);
Result state_busy(Context&, const DeviceEvent&, std::uint32_t);
Result state_missing(Context&, const DeviceEvent&, std::uint32_t);
Result state_misconfigured(Context&, const DeviceEvent&, std::uint32_t);

Result opened_state(Context& ctx) {
    return Result::transition(active_config(ctx).bus_on ? &state_up : &state_configured);
}

Result state_waiting(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            // After losing the channel (and whatever the driver still held for it), tell the
            // users and give it time to come back.
            if (take_lost(ctx)) {
                publish(ctx, EventKind::Missing);
                arm_retry(ctx);
            } else {
                ctx.step->schedule(std::chrono::nanoseconds::zero());
            }
            return Result::stay();
        case EventKind::Exit:
            ctx.step->schedule(std::nullopt);
            return Result::stay();
        case EventKind::Timer:
            return ctx.bus->is_up() ? Result::transition(&state_opening) : Result::stay();
        case EventKind::Reconfigure:
            ctx.step->schedule(std::chrono::nanoseconds::zero());
            return Result::stay();
        case EventKind::Up:
            return Result::transition(&state_opening);
        default:
            return Result::stay();
    }
}

Result state_opening(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    if (event.kind() != EventKind::Entry) return Result::stay();
    ctx.step->schedule(std::nullopt);
    const std::string bus_name =
        optional_name_text(ctx.bus->with_settings([](const BusSettings& s) { return s.name; }));

    std::unique_lock config_lock(ctx.config_mutex);
    {
        std::lock_guard pending_lock(ctx.pending_mutex);
        if (ctx.pending) {
            ctx.active = std::move(*ctx.pending);
            ctx.pending.reset();
        }
    }
    const bool wanted = ctx.active.exclusive;
    const std::string identity = to_string(ctx.active.identity);
    {
        std::lock_guard exclusive_lock(ctx.exclusive_mutex);
        if (wanted && !ctx.exclusive_held) {
            if (!ctx.bus->set_exclusive(true)) {
                logging::debug(target, "CanDevice::opening: {} failed to claim exclusive access to bus {}", identity,
                               bus_name);
                // Someone else holds the bus: try again after the retry delay, as busy does,
                // or when the bus's settings change.
                return Result::transition(&state_busy);
            }
            ctx.exclusive_held = true;
            logging::debug(target, "CanDevice::opening: {} claimed exclusive access to bus {}", identity, bus_name);
            return Result::transition(&state_waiting);
        }
        if (!wanted && ctx.exclusive_held) {
            if (ctx.bus->set_exclusive(false)) {
                logging::debug(target, "CanDevice::opening: {} released exclusive access to bus {}", identity,
                               bus_name);
            } else {
                logging::debug(target,
                               "CanDevice::opening: {} released exclusive access to bus {} but was not held "
                               "according to bus",
                               identity, bus_name);
            }
            ctx.exclusive_held = false;
            return Result::transition(&state_waiting);
        }
    }
    config_lock.unlock();

    const std::int32_t result = open_handle(ctx);
    ctx.open_status.store(result == 1 ? obOK : result);
    switch (result) {
        case 1:
            return opened_state(ctx);
        case obERR_NOCHANNELS:
        case obERR_NO_ACCESS:
            return Result::transition(&state_busy);
        case obERR_NOTFOUND:
        case obERR_NOCARD:
            return Result::transition(&state_missing);
        default:
            return Result::transition(&state_misconfigured);
    }
}

// Whether the device already runs with exactly what reopening it would give it: the
// active configuration with nothing pending, the exclusive claim that configuration
// wants, and the bus's settings as they were at the last opening. A Reconfigure may
// come after the device has already opened with the change behind it: a claim of
// exclusive use wakes the bus, whose notice can arrive once the claimant has settled,
// and a change picked up by a retry's opening is still announced afterwards. Reopening
// then would only close the channel for a moment, long enough for someone else to take
// it and for frames to be missed, and tell the users of a change that did not happen.
bool opened_as_configured(Context& ctx) {
    std::lock_guard config_lock(ctx.config_mutex);
    if (!ctx.opened_with) return false;
    {
        std::lock_guard pending_lock(ctx.pending_mutex);
        if (ctx.pending) return false;
    }
    {
        std::lock_guard exclusive_lock(ctx.exclusive_mutex);
        if (ctx.exclusive_held != ctx.active.exclusive) return false;
    }
    // A change made after this look still wakes the runtime that delivered this event,
    // so it is not lost.
    return ctx.bus->with_settings([&](const BusSettings& now) { return now == *ctx.opened_with; });
}

bool channel_intact(Context& ctx) {
    std::lock_guard lock(ctx.slot->mutex);
    return ctx.slot->handle && !ctx.slot->lost;
}

// Whether leaving `up` is a planned close that lets the driver finish first: the channel
// is intact and the bus keeps its timing (frames accepted at the old bit rate do not go
// out once it changes).
bool planned_close(Context& ctx) {
    if (!channel_intact(ctx)) return false;
    std::lock_guard config_lock(ctx.config_mutex);
    if (!ctx.opened_with) return false;
    return ctx.bus->with_settings([&](const BusSettings& now) { return now.config == ctx.opened_with->config; });
}

// In `up` the step timer is armed only by the reader that finds the channel gone. A
// timer event that finds the channel intact was armed for an earlier state or an earlier
// handle (its reader noted the loss while the device was reopening anyway) and changes
// nothing.
bool timer_armed_for_up(Context& ctx) {
    if (!channel_intact(ctx)) return true;
    logging::debug(target, "CanDevice {}: timer event of an earlier state ignored", ctx.name);
    return false;
}

Result state_up(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            ctx.step->schedule(std::nullopt);
            // The new handle's reader may have found it gone already, and armed the timer
            // before it was cancelled just now.
            if (!channel_intact(ctx)) ctx.step->schedule(std::chrono::nanoseconds::zero());
            publish(ctx, EventKind::Up);
            return Result::stay();
        case EventKind::Exit:
            close_handle(ctx, CloseReason::UpExit, planned_close(ctx));
            publish(ctx, EventKind::Down);
            return Result::stay();
        case EventKind::Reconfigure:
            return channel_intact(ctx) && opened_as_configured(ctx) ? Result::stay()
                                                                    : Result::transition(&state_waiting);
        case EventKind::Timer:
            return timer_armed_for_up(ctx) ? Result::transition(&state_waiting) : Result::stay();
        case EventKind::Down:
            return Result::transition(&state_waiting);
        default:
            return Result::stay();
    }
}

Result state_configured(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            publish(ctx, EventKind::Configured);
            return Result::stay();
        case EventKind::Exit:
            close_handle(ctx, CloseReason::Release);
            publish(ctx, EventKind::Down);
            return Result::stay();
        case EventKind::Reconfigure:
            return opened_as_configured(ctx) ? Result::stay() : Result::transition(&state_waiting);
        case EventKind::Timer:
        case EventKind::Down:
            return Result::transition(&state_waiting);
        default:
            return Result::stay();
    }
}

Result state_busy(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            publish(ctx, EventKind::Busy);
            arm_retry(ctx);
            return Result::stay();
        case EventKind::Exit:
            publish(ctx, EventKind::Down);
            return Result::stay();
        case EventKind::Timer:
            return Result::transition(&state_opening);
        case EventKind::Reconfigure:
        case EventKind::Down:
            return Result::transition(&state_waiting);
        default:
            return Result::stay();
    }
}

Result reopen_attempt(Context& ctx, bool on_entry) {
    NetworkSystem::instance().rescan_hardware();
    const std::int32_t result = open_handle(ctx);
    ctx.open_status.store(result == 1 ? obOK : result);
    if (result == 1) return opened_state(ctx);
    if (result == obERR_NO_ACCESS) return Result::transition(&state_busy);
    if (on_entry) publish(ctx, EventKind::Missing);
    arm_retry(ctx);
    return Result::stay();
}

Result state_missing(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            return reopen_attempt(ctx, true);
        case EventKind::Timer:
            return reopen_attempt(ctx, false);
        case EventKind::Reconfigure:
        case EventKind::Down:
            return Result::transition(&state_waiting);
        default:
            return Result::stay();
    }
}

Result state_misconfigured(Context& ctx, const DeviceEvent& event, std::uint32_t) {
    switch (event.kind()) {
        case EventKind::Entry:
            publish(ctx, EventKind::Misconfigured);
            ctx.step->schedule(misconfigured_retry);
            return Result::stay();
        case EventKind::Timer:
            return Result::transition(&state_opening);
        case EventKind::Reconfigure:
        case EventKind::Down:
            return Result::transition(&state_waiting);
        default:
            return Result::stay();
    }
}

const char* state_names(CanDevice::Machine::Handler handler) {
    if (handler == &state_waiting) return "waiting";
    if (handler == &state_opening) return "opening";
    if (handler == &state_configured) return "configured";
    if (handler == &state_up) return "up";
    if (handler == &state_missing) return "missing";
    if (handler == &state_busy) return "busy";
    if (handler == &state_misconfigured) return "misconfigured";
    return "unknown";
}

// ---- shutdown ----

// Everything but stopping the runtimes; safe to run twice.
void finish_shutdown(Context& ctx) {
    {
        std::lock_guard lock(ctx.slot->mutex);
        ctx.slot->closing = true;
    }
    ctx.notifier->clear();
    close_handle(ctx, CloseReason::Shutdown);
    std::thread reader;
    {
        std::lock_guard lock(ctx.reader_mutex);
        reader = std::move(ctx.reader);
    }
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id()) {
            reader.detach();  // ends by itself: the slot is empty
        } else {
            reader.join();
        }
    }
    std::lock_guard exclusive_lock(ctx.exclusive_mutex);
    if (ctx.exclusive_held) {
        ctx.bus->set_exclusive(false);
        ctx.exclusive_held = false;
    }
}

}  // namespace

DriverResult<std::shared_ptr<CanDevice>> CanDevice::create(std::string name, std::shared_ptr<BusDevice> bus,
                                                           CanDeviceConfig config) {
    if (!bus) return driver_failure(obERR_PARAM);
    try {
        ost::Result<std::shared_ptr<ThreadControl>> step = ThreadControl::create();
        ost::Result<std::shared_ptr<ThreadControl>> cfg = ThreadControl::create();
        if (!step || !cfg) {
            logging::error(target, "{}", !step ? step.error().message : cfg.error().message);
            return driver_failure(obERR_NOMEM);  // out of threads' events or timers
        }
        auto machine = Machine::create(name, &state_waiting, &state_names, name, bus, std::move(config), *step, *cfg);
        auto device = std::make_shared<CanDevice>(PrivateTag{}, machine);
        machine->dispatch(DeviceEvent(EventKind::Entry), 0);
        machine->subscribe_to(bus->notifier(), 0);
        spawn_runtime(name + "_step", *step, machine, DeviceEvent(EventKind::Timer), 0);
        spawn_runtime(name + "_cfg", *cfg, machine, DeviceEvent(EventKind::Reconfigure), 0);
        return device;
    } catch (const std::bad_alloc&) {
        return driver_failure(obERR_NOMEM);
    }
}

DriverResult<std::shared_ptr<CanDevice>> CanDevice::create_with_defaults(std::string name,
                                                                         std::shared_ptr<BusDevice> bus,
                                                                         ChannelIdentity identity) {
    return create(std::move(name), std::move(bus), CanDeviceConfig(std::move(identity)));
}

CanDevice::CanDevice(PrivateTag, std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}

CanDevice::~CanDevice() {
    Context& ctx = machine_->context();
    machine_->unsubscribe_all();
    // Released from one of the device's own threads (a subscriber running on the read
    // thread, or inside a dispatch of this machine): its other threads may be waiting
    // for this one, so they are not waited for here. The channel is closed now; a
    // helper thread stops and joins the rest.
    const bool own_thread = reading_for == ctx.slot.get() || detail::dispatch_in_progress(machine_.get());
    if (own_thread) {
        {
            std::lock_guard lock(ctx.slot->mutex);
            ctx.slot->closing = true;
        }
        ctx.notifier->clear();
        close_handle(ctx, CloseReason::Shutdown);
        ost::Result<std::thread> closer = platform::start_thread(ctx.name + "_close", [machine = machine_] {
            Context& c = machine->context();
            c.step->stop();
            c.cfg->stop();
            finish_shutdown(c);
        });
        if (closer) {
            closer->detach();
            return;
        }
    }
    {
        std::lock_guard lock(ctx.slot->mutex);
        ctx.slot->closing = true;
    }
    ctx.step->stop();
    ctx.cfg->stop();
    // A bus event may still be in a dispatch on the bus's thread, opening the channel: once
    // it has ended, nothing opens any more and the channel is closed below before we return.
    machine_->wait_for_dispatch();
    finish_shutdown(ctx);
}

DriverOutcome CanDevice::write(const CanMessage& message) {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return driver_failure(obERR_INVHANDLE);
    const DriverStatus status = write_frame(ctx.slot->handle->driver_handle(), message);
    if (!status.ok()) return driver_failure(status);
    return {};
}

DriverStatus CanDevice::set_tx_acks(bool on) {
    Context& ctx = machine_->context();
    ctx.tx_acks.store(on);
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return DriverStatus(obOK);  // the next opening applies it
    return DriverStatus(set_tx_acks_on(ctx.slot->handle->driver_handle(), on));
}

DriverStatus CanDevice::write_sync(std::uint32_t timeout_ms) {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return DriverStatus(obERR_INVHANDLE);
    return DriverStatus(obWriteSync(ctx.slot->handle->driver_handle(), timeout_ms));
}

DriverResult<std::uint32_t> CanDevice::read_status() {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return driver_failure(obERR_INVHANDLE);
    std::uint32_t flags = 0;
    const obStatus status = obReadStatus(ctx.slot->handle->driver_handle(), &flags);
    if (status != obOK) return driver_failure(status);
    return flags & 0x7FFu;
}

bool frames_can_leave(CanDevice& device) {
    if (!device.is_open()) return false;
    auto status = device.read_status();
    return !status || (*status & obSTAT_BUS_OFF) == 0;
}

DriverResult<std::uint32_t> CanDevice::bus_type() {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return driver_failure(obERR_INVHANDLE);
    std::uint32_t value = 0;
    const obStatus status = obGetHandleData(ctx.slot->handle->driver_handle(), obHANDLEDATA_BUS_TYPE, &value, sizeof value);
    if (status != obOK) return driver_failure(status);
    return value;
}

DriverResult<std::uint64_t> CanDevice::firmware_version() {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return driver_failure(obERR_INVHANDLE);
    std::uint64_t value = 0;
    const obStatus status =
        obGetHandleData(ctx.slot->handle->driver_handle(), obHANDLEDATA_FIRMWARE_VERSION, &value, sizeof value);
    if (status != obOK) return driver_failure(status);
    return value;
}

DriverResult<BusSettings> CanDevice::bus_params() {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    if (!ctx.slot->handle) return driver_failure(obERR_INVHANDLE);
    return ctx.slot->handle->bus_params();
}

DriverStatus CanDevice::last_open_status() const {
    return DriverStatus(machine_->context().open_status.load());
}

bool CanDevice::is_open() const {
    Context& ctx = machine_->context();
    std::lock_guard lock(ctx.slot->mutex);
    return ctx.slot->handle.has_value();
}

std::string CanDevice::state_name() const { return machine_->state_name(); }

ChannelIdentity CanDevice::identity() const { return active_config(machine_->context()).identity; }

CanDeviceConfig CanDevice::config() const { return active_config(machine_->context()); }

const std::string& CanDevice::name() const { return machine_->context().name; }

void CanDevice::set_config(const CanDeviceConfig& config) {
    Context& ctx = machine_->context();
    {
        std::lock_guard lock(ctx.config_mutex);
        std::lock_guard pending_lock(ctx.pending_mutex);
        if (config == ctx.active) {
            // Back to what is in force before an earlier change was applied: that change
            // is dropped, so the last configuration given is the one that stays.
            ctx.pending.reset();
            return;
        }
        ctx.pending = config;
    }
    ctx.cfg->schedule(std::chrono::nanoseconds::zero());
}

void CanDevice::set_bus_config(const BusConfig& config) { machine_->context().bus->set_bus_config(config); }

Notifier<CanDeviceEvent>& CanDevice::notifier() const { return *machine_->context().notifier; }

const std::shared_ptr<BusDevice>& CanDevice::bus() const { return machine_->context().bus; }

}  // namespace ostbus
