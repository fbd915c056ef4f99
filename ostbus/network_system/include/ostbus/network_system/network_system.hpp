#pragma once
// The process-wide state of the CAN network system: the driver library's set-up, the
// list of the driver's channels by identity, opening channels by identity, and the
// registry that gives every bus one BusDevice per process.
//
// The channel lock serialises refreshing, listing and opening, so an enumeration and
// the open that follows it are one step. The bus lock serialises finding and creating
// buses. The two are never held together.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostbus/channel_identity.hpp"
#include "ostbus/network_system/bus_device.hpp"
#include "ostbus/network_system/can_handle.hpp"
#include "ostbus/network_system/channel_list.hpp"

namespace ostbus {

class NetworkSystem {
public:
    // The one instance, created (and the driver library set up) by the first caller.
    static NetworkSystem& instance();

    NetworkSystem(const NetworkSystem&) = delete;
    NetworkSystem& operator=(const NetworkSystem&) = delete;

    // Whether the driver library answers (obGetNumberOfChannels).
    bool check_driver();
    // obUnloadLibrary.
    void unload_driver();

    // Enumerates the driver's channels again; true when the list changed.
    DriverResult<bool> refresh_channels();
    // The identities that `filter` selects, after a refresh, in identity order.
    DriverResult<std::vector<ChannelIdentity>> list_channels(const ChannelFilter& filter);
    // Refreshes the list and opens the channel of `identity` for `bus`.
    DriverResult<CanHandle> open_channel(const BusSettings& bus, const ChannelIdentity& identity,
                                         CanOpenFlags flags);
    // Refreshes the list and reads the timing that another handle holds on the channel of
    // `identity` (CanHandle::rate_in_force): none when the channel's rate is free.
    DriverResult<std::optional<BusConfig>> rate_in_force(const ChannelIdentity& identity);
    // Makes the driver look for interfaces again (obEnumHardwareEx; result ignored).
    void rescan_hardware();
    // The number of driver channels after a rescan of the interfaces (obEnumHardwareEx),
    // or the failing driver status.
    DriverResult<std::int32_t> channel_count();
    // The driver's text for `status` (obGetErrorText, 256 bytes up to the first zero byte,
    // as UTF-8 with replacement characters); a status without a text is named instead.
    std::string error_text(std::int32_t status);

    // The bus of `identity`: the existing one when its timing matches `settings`
    // (-1 otherwise), else a new one named "bus-" and the identity's text.
    DriverResult<std::shared_ptr<BusDevice>> get_or_create_bus(const BusSettings& settings,
                                                               const ChannelIdentity& identity);
    // The live bus of `identity`, if any.
    std::shared_ptr<BusDevice> find_bus(const ChannelIdentity& identity);
    // Registers `bus` for `identity` unless the identity has an entry already.
    void register_bus(const ChannelIdentity& identity, const std::shared_ptr<BusDevice>& bus);
    // The live bus of `identity`, or else a new bus made from `settings` as they are (no
    // name added) and registered, in one step under the bus lock, so that two callers
    // never end up with two buses for one channel. Without a live bus and without
    // `settings`: no bus (nullptr) and nothing registered.
    DriverResult<std::shared_ptr<BusDevice>> find_or_register_bus(const ChannelIdentity& identity,
                                                                  const std::optional<BusSettings>& settings);

private:
    NetworkSystem();
    DriverResult<bool> refresh_locked();

    std::mutex channel_mutex_;
    ChannelList channels_;

    std::mutex bus_mutex_;
    std::map<ChannelIdentity, std::weak_ptr<BusDevice>> buses_;
};

}  // namespace ostbus
