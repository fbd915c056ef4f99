#pragma once
// The connect road between a parsed protocol string and the client kinds: the device's
// channel, the bit timing, the client's own CAN device on the channel's shared bus.

#include <cstdint>
#include <memory>

#include "config/config_reader.hpp"
#include "connect/client.hpp"
#include "connect/protocol_string.hpp"
#include "ostbus/bus_config.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "platform/result.hpp"
#include "process/hw_status.hpp"
#include "process/process_state.hpp"

namespace ostrel32 {

// RP1210 code of a CAN client asking for another bit rate on a bus in use.
inline constexpr std::int32_t can_different_rate_code = 454;
// RP1210 code of a J1939 client asking for another bit rate on a bus in use.
inline constexpr std::int32_t j1939_different_rate_code = 457;

// The process's hardware-status table, opened by the first connect that needs it and kept
// while the library is loaded. A failed open answers 142; a later connect tries again.
// Called with the configuration lock held.
ost::Result<std::shared_ptr<HwStatusTable>> process_hw_status();
// Lets go of the process's table when the library leaves the process: it closes once no
// client refers to it any more.
void release_process_hw_status();
// At the end of the process, while clients may still hold the table: its names go now
// when no other process holds it (HwStatusTable::release_names_at_process_end).
void release_hw_status_names_at_process_end();

// Connects the client `params.client_id` to `device` with the protocol `spec`: picks the
// channel from the device's parameters and the protocol's CHANNEL, the bit timing from
// the protocol, and hands over to the client kind. The failure carries the RP1210 code
// and the message to log. Called with the configuration lock held.
ost::Result<std::unique_ptr<ProtocolClient>> connect_client(const ConnectParams& params,
                                                            const config::DeviceInfo& device,
                                                            const ProtocolSpec& spec);

// The client's own CanDevice ("rp1210_dev_<id>") on the shared bus of `identity`, up
// within 3 seconds. Failures, with the message "Failed to create CAN device":
// `different_rate_code` for another timing on the bus or a device that cannot be
// configured, 455 for a channel in use elsewhere, 142 when the device is not up in time,
// 134 when the bus cannot be had; 131 with a message that says so when the driver has no
// handle left.
ost::Result<std::shared_ptr<ostbus::CanDevice>> open_can_device(std::int32_t client_id,
                                                                 const ostbus::ChannelIdentity& identity,
                                                                 const ostbus::BusTiming& timing,
                                                                 std::int32_t different_rate_code);

}  // namespace ostrel32
