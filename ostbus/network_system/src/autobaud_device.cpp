#include "ostbus/network_system/autobaud_device.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "ostbus/network_system/bit_timing.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/state_machine/runtime_core.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace ostbus {
namespace detail {

struct AutoBaudContext {
    AutoBaudContext(AutoBaudSettings s, bool joins, std::weak_ptr<CanDevice> d,
                    std::shared_ptr<Notifier<DeviceEvent>> n, std::shared_ptr<ThreadControl> candidate,
                    std::shared_ptr<ThreadControl> overall)
        : settings(std::move(s)),
          joins_rate_in_force(joins),
          device(std::move(d)),
          notifier(std::move(n)),
          candidate_timer(std::move(candidate)),
          overall_timer(std::move(overall)) {}

    const AutoBaudSettings settings;
    // The channel runs already at a known timing (its bus in this process, or a handle of
    // another process): the device joins it as a normal participant and is up on it as
    // soon as it is open, without listening and without taking the channel from anyone.
    const bool joins_rate_in_force;
    // The AutoBaudDevice owns the device; the machine only refers to it, so that the
    // device is let go exactly when its owner says so.
    const std::weak_ptr<CanDevice> device;
    const std::shared_ptr<Notifier<DeviceEvent>> notifier;
    const std::shared_ptr<ThreadControl> candidate_timer;  // Timer, tag 0
    const std::shared_ptr<ThreadControl> overall_timer;    // Timer, tag 1

    std::mutex index_mutex;
    std::size_t index = 0;  // the candidate in force, under index_mutex

    // Handlers only (serialised by the machine): the device is reopening after a move to
    // the next candidate, so frames it still delivers were received on the timing before.
    bool reopening = false;
    // Set at release: from then on every event changes nothing.
    std::atomic<bool> stopped{false};
};

}  // namespace detail

namespace {

using Context = detail::AutoBaudContext;
using Result = HandlerResult<Context, CanDeviceEvent>;

constexpr const char* target = "ostbus::network_system::autobaud_device";
constexpr std::uint32_t candidate_tag = 0;
constexpr std::uint32_t overall_tag = 1;

void publish(Context& ctx, DeviceEvent event) { ctx.notifier->notify(event); }

void publish_bus_config(Context& ctx, const CanDevice& device) {
    publish(ctx, DeviceEvent::payload(device.bus()->settings().config));
}

// Whether a device opened with `bus` takes the channel `identity` that runs at `in_force`:
// the bit rate the driver reports is the one the bus asks for, as the device checks on
// opening. A virtual channel takes any timing.
bool runs_at(const BusConfig& bus, const BusConfig& in_force, const ChannelIdentity& identity) {
    if (identity.ean == 0) return true;
    return quanta_rate_accepted(bus.nominal, in_force.nominal.bit_rate) ||
           segment_rate_accepted(bus.nominal.bit_rate, in_force.nominal.bit_rate);
}

bool is_timer(const CanDeviceEvent& event, std::uint32_t tag, std::uint32_t wanted) {
    return event.kind() == EventKind::Timer && tag == wanted;
}

// Moves the bus to the next candidate (back to the first after the last). From the
// second pass on, with a probe, the device stops being silent so that the probe is
// written and frames are acknowledged.
void next_candidate(Context& ctx, CanDevice& device) {
    std::lock_guard lock(ctx.index_mutex);
    const std::vector<BusConfig>& candidates = ctx.settings.candidates;
    if (candidates.empty()) return;  // a bus found registered is listened to on its own timing
    ctx.index = ctx.index + 1 < candidates.size() ? ctx.index + 1 : 0;
    const BusConfig& next = candidates[ctx.index];

    const bool retimed = !device.bus()->settings().config.matches(next);
    device.set_bus_config(next);
    bool reconfigured = false;
    if (ctx.index == 0 && ctx.settings.probe) {
        CanDeviceConfig config = device.config();
        if (config.silent) {
            config.silent = false;
            device.set_config(config);
            reconfigured = true;
        }
    }
    if (retimed || reconfigured) {
        ctx.reopening = true;  // the device leaves up and comes back: listening starts again then
    } else {
        ctx.candidate_timer->schedule(ctx.settings.candidate_time);  // nothing reopens: stay a while
    }
}

Result state_setting_up(Context&, const CanDeviceEvent&, std::uint32_t);
Result state_waiting_for_can(Context&, const CanDeviceEvent&, std::uint32_t);
Result state_looking_for_traffic(Context&, const CanDeviceEvent&, std::uint32_t);
Result state_reconfiguring(Context&, const CanDeviceEvent&, std::uint32_t);
Result state_up(Context&, const CanDeviceEvent&, std::uint32_t);
Result state_fail_timeout(Context&, const CanDeviceEvent&, std::uint32_t);

Result state_setting_up(Context& ctx, const CanDeviceEvent& event, std::uint32_t) {
    if (ctx.stopped.load() || event.kind() != EventKind::Entry) return Result::stay();
    if (ctx.settings.timeout) ctx.overall_timer->schedule(ctx.settings.timeout);
    if (!ctx.joins_rate_in_force) ctx.candidate_timer->schedule(ctx.settings.candidate_time);
    return Result::transition(&state_waiting_for_can);
}

// Where an open device goes: straight up on a timing in force, else listening.
Result device_open(Context& ctx) {
    return Result::transition(ctx.joins_rate_in_force ? &state_up : &state_looking_for_traffic);
}

Result state_waiting_for_can(Context& ctx, const CanDeviceEvent& event, std::uint32_t tag) {
    if (ctx.stopped.load()) return Result::stay();
    switch (event.kind()) {
        case EventKind::Entry: {
            const std::shared_ptr<CanDevice> device = ctx.device.lock();
            if (device && device->is_open()) return device_open(ctx);
            return Result::stay();
        }
        case EventKind::Up:
            return device_open(ctx);
        case EventKind::Missing:
        case EventKind::Busy:
            publish(ctx, DeviceEvent(event.kind()));
            return Result::stay();
        default:
            if (is_timer(event, tag, overall_tag)) return Result::transition(&state_fail_timeout);
            return Result::stay();
    }
}

Result state_looking_for_traffic(Context& ctx, const CanDeviceEvent& event, std::uint32_t tag) {
    if (ctx.stopped.load()) return Result::stay();
    const std::shared_ptr<CanDevice> device = ctx.device.lock();
    if (!device) return Result::stay();
    switch (event.kind()) {
        case EventKind::Entry:
            ctx.reopening = false;
            if (ctx.settings.probe && !device->config().silent) {
                DriverOutcome written = device->write(*ctx.settings.probe);
                if (!written) logging::error(target, "Failed to send probe frame: {}", written.error());
            }
            publish_bus_config(ctx, *device);
            ctx.candidate_timer->schedule(ctx.settings.candidate_time);
            return Result::stay();
        case EventKind::Exit:
            ctx.candidate_timer->schedule(std::nullopt);
            return Result::stay();
        case EventKind::Down:
            publish(ctx, DeviceEvent(EventKind::Down));
            return Result::transition(&state_waiting_for_can);
        case EventKind::Payload: {
            if (ctx.reopening) return Result::stay();
            bool traffic = false;
            for (const CanMessage& frame : event.frames()) traffic = traffic || is_traffic(frame);
            if (!traffic) return Result::stay();
            // Found: join the bus as a normal participant on the timing in force.
            CanDeviceConfig config = device->config();
            config.silent = false;
            config.exclusive = false;
            if (config == device->config()) return Result::transition(&state_up);  // nothing to reopen
            device->set_config(config);
            return Result::transition(&state_reconfiguring);
        }
        default:
            if (is_timer(event, tag, candidate_tag)) {
                next_candidate(ctx, *device);
                return Result::stay();
            }
            if (is_timer(event, tag, overall_tag)) return Result::transition(&state_fail_timeout);
            return Result::stay();
    }
}

Result state_reconfiguring(Context& ctx, const CanDeviceEvent& event, std::uint32_t tag) {
    if (ctx.stopped.load()) return Result::stay();
    if (event.kind() == EventKind::Up) {
        // Only the Up of the opening that applied the change counts: the Up of the opening
        // whose frames were found (seen open at Entry, announced late) can still be on its
        // way, and the device publishes it before it takes up a pending change.
        const std::shared_ptr<CanDevice> device = ctx.device.lock();
        if (!device) return Result::stay();
        const CanDeviceConfig config = device->config();
        if (config.silent || config.exclusive) return Result::stay();
        return Result::transition(&state_up);
    }
    if (is_timer(event, tag, overall_tag)) return Result::transition(&state_fail_timeout);
    return Result::stay();
}

Result state_up(Context& ctx, const CanDeviceEvent& event, std::uint32_t) {
    if (ctx.stopped.load() || event.kind() != EventKind::Entry) return Result::stay();
    publish(ctx, DeviceEvent(EventKind::Up));
    if (const std::shared_ptr<CanDevice> device = ctx.device.lock()) publish_bus_config(ctx, *device);
    return Result::stay();
}

Result state_fail_timeout(Context& ctx, const CanDeviceEvent& event, std::uint32_t) {
    if (ctx.stopped.load() || event.kind() != EventKind::Entry) return Result::stay();
    publish(ctx, DeviceEvent(EventKind::AutoBaudFailed));
    return Result::stay();
}

const char* state_names(AutoBaudDevice::Machine::Handler handler) {
    if (handler == &state_setting_up) return "setting_up";
    if (handler == &state_waiting_for_can) return "waiting_for_can";
    if (handler == &state_looking_for_traffic) return "looking_for_traffic";
    if (handler == &state_reconfiguring) return "reconfiguring";
    if (handler == &state_up) return "up";
    if (handler == &state_fail_timeout) return "fail_timeout";
    return "unknown";
}

}  // namespace

bool is_traffic(const CanMessage& frame) {
    return !frame.flag.any(CanMsgFlags::ERROR_FRAME | CanMsgFlags::TXRQ | CanMsgFlags::TXNACK);
}

ost::Result<std::shared_ptr<AutoBaudDevice>> AutoBaudDevice::create(AutoBaudSettings settings) {
    try {
        NetworkSystem& network = NetworkSystem::instance();
        // A channel that some handle (of this process or another) holds on the bus at a
        // known timing is not listened to: taking it exclusively would throw its users
        // off (here they would reopen, elsewhere they keep it and detection never ends).
        // A channel whose timing cannot be read is listened to as a free one.
        std::optional<BusConfig> in_force;
        if (DriverResult<std::optional<BusConfig>> held = network.rate_in_force(settings.identity)) in_force = *held;
        // Finding the channel's bus and registering a new one is one step of the
        // registry, so two devices never get two buses for one channel.
        std::optional<BusSettings> fresh;
        if (in_force || !settings.candidates.empty()) {
            fresh.emplace();
            fresh->config = in_force ? *in_force : settings.candidates.front();
        }
        DriverResult<std::shared_ptr<BusDevice>> bus = network.find_or_register_bus(settings.identity, fresh);
        if (!bus) return ost::fail(bus.error().value, fmt::format("Failed to create bus device: {}", bus.error()));
        if (!*bus) return ost::fail(obERR_PARAM, "timings list cannot be empty");
        // A bus of this process that a detection holds is not joined: its timing is not
        // settled yet.
        const BusSettings bus_settings = (*bus)->settings();
        const bool joins = in_force.has_value() && !bus_settings.exclusive;
        // The device opens with the timing of this process's bus. Where another process
        // holds the channel at another rate (this process's devices lost it and it was
        // taken meanwhile), the device would open misconfigured and never come up: that is
        // a timing conflict, as for a device asked for a rate the bus does not run at.
        if (joins && !runs_at(bus_settings.config, *in_force, settings.identity)) {
            return ost::fail(obERR_PARAM, fmt::format("Channel runs at {}, its bus in this process at {}", *in_force,
                                                      bus_settings.config));
        }

        const std::string bus_name = optional_name_text(bus_settings.name);
        CanDeviceConfig config(settings.identity);
        config.retry_delay = std::chrono::seconds(1);
        config.silent = !joins;
        config.exclusive = !joins;
        config.bus_on = true;
        DriverResult<std::shared_ptr<CanDevice>> device =
            CanDevice::create("candevice-autobaud-" + bus_name, *bus, std::move(config));
        if (!device) {
            return ost::fail(device.error().value, fmt::format("Failed to create CAN device: {}", device.error()));
        }

        ost::Result<std::shared_ptr<ThreadControl>> candidate_timer = ThreadControl::create();
        if (!candidate_timer) return ost::fail(std::move(candidate_timer).error());
        ost::Result<std::shared_ptr<ThreadControl>> overall_timer = ThreadControl::create();
        if (!overall_timer) return ost::fail(std::move(overall_timer).error());

        auto machine = Machine::create("autobaud-fsm-" + bus_name, &state_setting_up, &state_names,
                                       std::move(settings), joins, std::weak_ptr<CanDevice>(*device),
                                       Notifier<DeviceEvent>::create(), *candidate_timer, *overall_timer);
        auto self = std::make_shared<AutoBaudDevice>(PrivateTag{}, machine, *device);
        spawn_runtime("ostbus_step", *candidate_timer, machine, CanDeviceEvent(EventKind::Timer), candidate_tag);
        spawn_runtime("ostbus_step", *overall_timer, machine, CanDeviceEvent(EventKind::Timer), overall_tag);
        // Subscribed before Entry: Entry looks whether the device is open already, and an
        // Up published after that look must not be missed.
        machine->subscribe_to((*device)->notifier(), 0);
        machine->dispatch(CanDeviceEvent(EventKind::Entry), 0);
        return self;
    } catch (const std::bad_alloc&) {
        return ost::fail(obERR_NOMEM, "Failed to create AutoBaudDevice: out of memory");
    }
}

AutoBaudDevice::AutoBaudDevice(PrivateTag, std::shared_ptr<Machine> machine, std::shared_ptr<CanDevice> device)
    : machine_(std::move(machine)), device_(std::move(device)) {}

AutoBaudDevice::~AutoBaudDevice() {
    Context& ctx = machine_->context();
    machine_->unsubscribe_all();
    ctx.stopped.store(true);
    // Released inside one of its own dispatches (a subscriber of Up or AutoBaudFailed):
    // a timer thread may be waiting for this very dispatch to end, so it is not waited
    // for here. The subscribers are told now; a helper thread joins the timers and then
    // lets go of the device.
    if (detail::dispatch_in_progress(machine_.get())) {
        ctx.notifier->clear();
        try {
            ost::Result<std::thread> closer =
                platform::start_thread("ostbus_close", [machine = machine_, device = std::move(device_)]() mutable {
                    machine->context().candidate_timer->stop();
                    machine->context().overall_timer->stop();
                    device.reset();
                });
            if (closer) {
                closer->detach();
                return;
            }
        } catch (const std::bad_alloc&) {
        }
        // No helper thread (out of resources): joining here could wait for this very
        // dispatch, so the timers are only disarmed and left parked; the stop flag makes
        // any late event change nothing.
        ctx.candidate_timer->schedule(std::nullopt);
        ctx.overall_timer->schedule(std::nullopt);
        device_.reset();
        return;
    }
    ctx.candidate_timer->stop();
    ctx.overall_timer->stop();
    ctx.notifier->clear();
    device_.reset();
}

Notifier<DeviceEvent>& AutoBaudDevice::notifier() const { return *machine_->context().notifier; }

const AutoBaudSettings& AutoBaudDevice::settings() const { return machine_->context().settings; }

std::string AutoBaudDevice::state_name() const { return machine_->state_name(); }

const std::string& AutoBaudDevice::name() const { return machine_->name(); }

bool AutoBaudDevice::joins_rate_in_force() const { return machine_->context().joins_rate_in_force; }

}  // namespace ostbus
