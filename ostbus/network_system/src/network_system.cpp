/*
 * Keeps the process-wide map from channel identity to driver number, and weak entries for the
 * buses in use. Listing, opening and rate queries enumerate the hardware again under
 * `channel_mutex_` and then work from the fresh map. Bus lookups use `bus_mutex_` instead, and
 * drop an entry whose device is gone when they meet it. No method here locks both mutexes itself.
 */
#include "ostbus/network_system/network_system.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/library_lifetime.hpp"
#include "platform/log.hpp"

namespace ostbus {
namespace {

template <typename T>
bool channel_data(std::int32_t channel, std::int32_t item, T& value) {
    // The driver is told the size of `T`, so the variable's type has to suit the item asked for.
    return obGetChannelData(channel, item, &value, sizeof value) == obOK;
}

// The identity of driver channel `number`; none when any of its items cannot be read.
std::optional<ChannelIdentity> read_identity(std::int32_t number) {
    ChannelIdentity identity;
    std::uint64_t serial = 0;
    if (!channel_data(number, obCHANNELDATA_CARD_SERIAL_NO, serial)) return std::nullopt;
    // Cards that report serial 0 would otherwise be hard to tell apart; card number 2 then counts
    // as serial 2.
    if (serial == 0) {
        std::uint32_t card = 0;
        if (!channel_data(number, obCHANNELDATA_CARD_NUMBER, card)) return std::nullopt;
        serial = card;
    }
    identity.serial = serial;
    if (!channel_data(number, obCHANNELDATA_CARD_UPC_NO, identity.ean)) return std::nullopt;
    if (!channel_data(number, obCHANNELDATA_CHAN_NO_ON_CARD, identity.channel)) return std::nullopt;
    return identity;
}

}  // namespace

// The static is initialised once, even when several threads make the first call together.
NetworkSystem& NetworkSystem::instance() {
    // Never destroyed at the end of the process, so no exit-time order matters; freed
    // when the library holding it is unloaded.
    static NetworkSystem* const system = platform::kept_until_unload(new NetworkSystem());
    return *system;
}

NetworkSystem::NetworkSystem() { obInitializeLibrary(); }

bool NetworkSystem::check_driver() {
    std::int32_t count = 0;
    return obGetNumberOfChannels(&count) == obOK;
}

void NetworkSystem::unload_driver() { obUnloadLibrary(); }

// The caller must hold `channel_mutex_`. The map is rebuilt from nothing, so a failed enumeration
// leaves it empty and not stale.
DriverResult<bool> NetworkSystem::refresh_locked() {
    const ChannelList previous = std::move(channels_);
    // A moved-from map has no guaranteed content, hence the explicit clear.
    channels_.clear();
    std::int32_t count = 0;
    const obStatus status = obEnumHardwareEx(&count);
    if (status != obOK) return driver_failure(status);
    bool changed = false;
    for (std::int32_t number = 0; number < count; ++number) {
        const std::optional<ChannelIdentity> identity = read_identity(number);
        // One unreadable channel is left out without failing the refresh for the others.
        if (!identity) continue;
        // `add_channel` stands first so that it runs for each channel; after `changed ||` it would
        // be skipped once a change had been seen.
        changed = add_channel(channels_, previous, *identity, number) || changed;
    }
    return changed;
}

DriverResult<bool> NetworkSystem::refresh_channels() {
    std::lock_guard lock(channel_mutex_);
    return refresh_locked();
}

DriverResult<std::vector<ChannelIdentity>> NetworkSystem::list_channels(const ChannelFilter& filter) {
    std::lock_guard lock(channel_mutex_);
    DriverResult<bool> refreshed = refresh_locked();
    if (!refreshed) return driver_failure(refreshed.error());
    return select_channels(channels_, filter);
}

DriverResult<CanHandle> NetworkSystem::open_channel(const BusSettings& bus, const ChannelIdentity& identity,
                                                    CanOpenFlags flags) {
    // Held until the handle is open, so no other call here can enumerate again between finding the
    // number and using it.
    std::lock_guard lock(channel_mutex_);
    DriverResult<bool> refreshed = refresh_locked();
    if (!refreshed) return driver_failure(refreshed.error());
    return CanHandle::open(channels_, bus, identity, flags);
}

DriverResult<std::optional<BusConfig>> NetworkSystem::rate_in_force(const ChannelIdentity& identity) {
    std::lock_guard lock(channel_mutex_);
    DriverResult<bool> refreshed = refresh_locked();
    if (!refreshed) return driver_failure(refreshed.error());
    return CanHandle::rate_in_force(channels_, identity);
}

void NetworkSystem::rescan_hardware() {
    // `channels_` is not updated, but the lock keeps this enumeration from falling between another
    // caller's refresh and its open.
    std::lock_guard lock(channel_mutex_);
    std::int32_t count = 0;
    obEnumHardwareEx(&count);
}

// Counts what the driver enumerates, including channels that a refresh leaves out for want of an
// identity.
DriverResult<std::int32_t> NetworkSystem::channel_count() {
    std::lock_guard lock(channel_mutex_);
    std::int32_t count = 0;
    const obStatus status = obEnumHardwareEx(&count);
    if (status != obOK) return driver_failure(status);
    return count;
}

std::string NetworkSystem::error_text(std::int32_t status) {
    char buffer[256] = {};
    if (obGetErrorText(status, buffer, sizeof buffer) != obOK) {
        return fmt::format("Unknown driver error {} ({})", to_string(DriverStatus{status}), status);
    }
    std::string_view text(buffer, sizeof buffer);
    // Cuts at the first terminator. Without one, find gives npos and the full 256 bytes are taken,
    // so the text never runs past the buffer.
    return platform::utf8::lossy(text.substr(0, text.find('\0')));
}

// Shares the living bus of this identity if its timing matches, and refuses with obERR_PARAM if it
// does not, leaving that bus untouched.
DriverResult<std::shared_ptr<BusDevice>> NetworkSystem::get_or_create_bus(const BusSettings& settings,
                                                                          const ChannelIdentity& identity) {
    // Held during creation too, so two simultaneous callers cannot each make a bus for one
    // identity.
    std::lock_guard lock(bus_mutex_);
    const auto entry = buses_.find(identity);
    if (entry != buses_.end()) {
        if (std::shared_ptr<BusDevice> bus = entry->second.lock()) {
            const BusSettings existing = bus->settings();
            if (existing.config.matches(settings.config)) return bus;
            logging::info("ostbus",
                          "Existing BusDevice timing does not match requested bus config: \n\texisting={}, "
                          "\n\trequested={}",
                          existing, settings);
            return driver_failure(obERR_PARAM);
        }
        // The expired entry must go, because the emplace below does not overwrite an existing key.
        buses_.erase(entry);
    }
    BusSettings named = settings;
    // Replaces whatever name the caller supplied.
    named.name = "bus-" + to_string(identity);
    DriverResult<std::shared_ptr<BusDevice>> created = BusDevice::create(std::move(named));
    if (!created) return created;
    buses_.emplace(identity, *created);
    return created;
}

std::shared_ptr<BusDevice> NetworkSystem::find_bus(const ChannelIdentity& identity) {
    std::lock_guard lock(bus_mutex_);
    const auto entry = buses_.find(identity);
    if (entry == buses_.end()) return nullptr;
    std::shared_ptr<BusDevice> bus = entry->second.lock();
    if (!bus) buses_.erase(entry);
    return bus;
}

// Returns a living bus whatever its timing, unlike `get_or_create_bus`, and creates one with the
// settings' own name unchanged. With no bus and no settings the result is a success holding a null
// pointer, which callers have to check for.
DriverResult<std::shared_ptr<BusDevice>> NetworkSystem::find_or_register_bus(
    const ChannelIdentity& identity, const std::optional<BusSettings>& settings) {
    std::lock_guard lock(bus_mutex_);
    const auto entry = buses_.find(identity);
    if (entry != buses_.end()) {
        if (std::shared_ptr<BusDevice> bus = entry->second.lock()) return bus;
        buses_.erase(entry);
    }
    if (!settings) return std::shared_ptr<BusDevice>();
    DriverResult<std::shared_ptr<BusDevice>> created = BusDevice::create(*settings);
    if (created) buses_.emplace(identity, *created);
    return created;
}

void NetworkSystem::register_bus(const ChannelIdentity& identity, const std::shared_ptr<BusDevice>& bus) {
    std::lock_guard lock(bus_mutex_);
    buses_.emplace(identity, bus);  // only when the identity has no entry at all
}

}  // namespace ostbus
