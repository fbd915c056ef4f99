#include "connect/connect.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "can/can_client.hpp"
#include "exports/result_codes.hpp"
#include "j1939/j1939_client.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/library_lifetime.hpp"

namespace ostrel32 {
namespace {

constexpr auto device_up_limit = std::chrono::seconds(3);
constexpr std::int32_t channel_busy_code = 455;

// What a client's device could not be made or opened for, as the connect answers it: a
// bit timing that the channel does not take (`different_rate_code`), a driver without a
// free handle (131), a driver or process out of memory, threads, events or files (133),
// or a driver or interface that failed otherwise (142).
ost::Error open_failure(ostbus::DriverStatus status, std::int32_t different_rate_code) {
    switch (status.value) {
        case obERR_PARAM:
            return ost::Error{different_rate_code, "Failed to create CAN device"};
        case obERR_NOHANDLES:
            return ost::Error{code::too_many_clients, "Failed to create CAN device: the driver has no handle left"};
        case obERR_NOMEM:
            // The driver's shortage, or the process's own: the network system answers -4
            // when it cannot make a thread, an event or a timer.
            return ost::Error{code::out_of_memory,
                              fmt::format("Failed to create CAN device: out of system resources ({})", status)};
        default:
            // Also obERR_INTERNAL: the driver failed inside, could not reach its devices,
            // or was used after it left the process. None of it is a shortage.
            return ost::Error{code::hardware_not_responding, fmt::format("Failed to create CAN device: {}", status)};
    }
}

// The channel index the device's parameters and the protocol's CHANNEL choose.
ost::Result<std::uint32_t> channel_index(const config::DeviceParams& params, const ProtocolSpec& spec) {
    if (params.channel) {
        if (spec.channel && *spec.channel != 1)
            return ost::fail(code::invalid_device, "Protocol channel does not match device's fixed channel");
        return *params.channel;
    }
    const std::uint32_t count = spec.is_can ? params.multi_can_channels : params.multi_j1939_channels;
    if (count == 0) return ost::fail(code::invalid_device, "Device has no available channels");
    if (!spec.channel) return 0u;
    // CHANNEL=0 wraps to the largest index and is refused with every other one past the count.
    const std::uint32_t index = *spec.channel - 1u;
    if (index >= count) return ost::fail(code::invalid_device, "Protocol channel out of device's supported range");
    return index;
}

// Connects a client of the kind `Client` with `request`, the part both kinds share
// (`common`) and the kind's own fields set.
template <typename Client, typename Request>
ost::Result<std::unique_ptr<ProtocolClient>> connect_kind(Request request, ClientConnectRequest common) {
    static_cast<ClientConnectRequest&>(request) = std::move(common);
    auto client = Client::connect(std::move(request));
    if (!client) return ost::fail(std::move(client).error());
    return std::unique_ptr<ProtocolClient>(std::move(*client));
}

}  // namespace

namespace {

// The process's table, opened by the first connect that needs it. The holder is never
// destroyed at the end of the process (threads may still look here) and freed when the
// library is unloaded; clients hold the table themselves.
struct HwStatusHolder {
    std::mutex mutex;
    std::shared_ptr<HwStatusTable> table;
};

HwStatusHolder& hw_status_holder() {
    static auto* holder = platform::kept_until_unload(new HwStatusHolder);
    return *holder;
}

}  // namespace

ost::Result<std::shared_ptr<HwStatusTable>> process_hw_status() {
    HwStatusHolder& holder = hw_status_holder();
    std::lock_guard lock(holder.mutex);
    if (!holder.table) holder.table = HwStatusTable::open();
    if (!holder.table) return ost::fail(code::hardware_not_responding, "Failed to open the hardware status table");
    return holder.table;
}

void release_hw_status_names_at_process_end() {
    HwStatusHolder& holder = hw_status_holder();
    std::lock_guard lock(holder.mutex);
    if (holder.table) holder.table->release_names_at_process_end();
}

void release_process_hw_status() {
    std::shared_ptr<HwStatusTable> released;
    HwStatusHolder& holder = hw_status_holder();
    std::lock_guard lock(holder.mutex);
    released = std::move(holder.table);
}

ost::Result<std::unique_ptr<ProtocolClient>> connect_client(const ConnectParams& params,
                                                            const config::DeviceInfo& device,
                                                            const ProtocolSpec& spec) {
    auto device_params = config::parse_device_params(device);
    if (!device_params) return ost::fail(code::invalid_device, device_params.error().message);
    auto index = channel_index(*device_params, spec);
    if (!index) return ost::fail(std::move(index).error());

    ostbus::ChannelFilter filter;
    filter.ean = device_params->ean;
    if (device_params->serial) filter.serial = std::uint64_t{*device_params->serial};
    filter.channel = *index;

    auto timing = spec.bus_timing();
    if (!timing) return ost::fail(code::invalid_protocol, timing.error().message);

    auto hw_status = process_hw_status();
    if (!hw_status) return ost::fail(std::move(hw_status).error());

    ClientConnectRequest common;
    common.client_id = params.client_id;
    common.filter = filter;
    common.timing = *timing;
    common.tx_size = static_cast<std::uint32_t>(params.tx_buffer_size);
    common.rx_size = static_cast<std::uint32_t>(params.rx_buffer_size);
    common.hw_status = std::move(*hw_status);
    if (!spec.is_can) {
        J1939ConnectRequest request;
        request.app_packetizing = params.app_packetizes;
        return connect_kind<J1939Client>(std::move(request), std::move(common));
    }
    CanConnectRequest request;
    request.id_size = spec.id_size;
    return connect_kind<CanClient>(std::move(request), std::move(common));
}

ost::Result<std::shared_ptr<ostbus::CanDevice>> open_can_device(std::int32_t client_id,
                                                                 const ostbus::ChannelIdentity& identity,
                                                                 const ostbus::BusTiming& timing,
                                                                 std::int32_t different_rate_code) {
    auto& network = ostbus::NetworkSystem::instance();
    ostbus::BusSettings settings;
    settings.config = ostbus::BusConfig::classic(timing);

    // Refused with obERR_PARAM when the bus runs at another timing in this process.
    auto bus = network.get_or_create_bus(settings, identity);
    if (!bus) return ost::fail(open_failure(bus.error(), different_rate_code));
    auto created = ostbus::CanDevice::create_with_defaults("rp1210_dev_" + std::to_string(client_id), *bus, identity);
    if (!created) return ost::fail(open_failure(created.error(), different_rate_code));
    std::shared_ptr<ostbus::CanDevice> device = std::move(*created);

    using Waiter = ostbus::CapturingEventWaiter<ostbus::CanDeviceEvent>;
    auto waiter = Waiter::create("rp1210_up_" + std::to_string(client_id), device->notifier(),
                                 {ostbus::EventKind::Up, ostbus::EventKind::Misconfigured, ostbus::EventKind::Busy});
    if (device->is_open()) {
        // The channel opens inside a dispatch of the device's machine, which publishes Up
        // at its end. Reading the state waits for that dispatch, so this opening's Up
        // cannot reach a waiter made after the connect (for instance a bit-rate change's).
        device->state_name();
        return device;
    }

    // The device starts opening on its own threads as it is created, so its first outcome
    // may have been published before the waiter listened: its state tells that outcome.
    ost::Error failure{code::hardware_not_responding, "Failed to create CAN device"};  // not up within the limit
    bool misconfigured = false;
    const std::string state = device->state_name();
    if (state == "busy") {
        failure.code = channel_busy_code;
    } else if (state == "misconfigured") {
        misconfigured = true;
    } else if (const auto event = waiter->wait_event(device_up_limit)) {
        switch (event->kind()) {
            case ostbus::EventKind::Up: return device;
            case ostbus::EventKind::Busy: failure.code = channel_busy_code; break;
            default: misconfigured = true; break;
        }
    }
    // The channel did not take the device's settings: the driver's answer tells why.
    if (misconfigured) {
        const ostbus::DriverStatus status = device->last_open_status();
        failure = open_failure(status.value == obOK ? ostbus::DriverStatus(obERR_PARAM) : status, different_rate_code);
    }
    // Released in this order: the waiter, the device, the bus reference.
    waiter.reset();
    device.reset();
    bus->reset();
    return ost::fail(std::move(failure));
}

}  // namespace ostrel32
