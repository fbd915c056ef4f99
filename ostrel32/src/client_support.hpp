#pragma once
// What the CAN and the J1939 client kinds do alike: the receive buffer as the read export
// pops it, queuing due broadcasts for the transmit thread, the bit rates of the rate
// commands, exclusive use of a device, and the questions the exports ask about a
// client's device (firmware, bus type, status bytes, the reset probe).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "broadcast_list.hpp"
#include "client.hpp"
#include "hw_status.hpp"
#include "message_buffer.hpp"
#include "ostbus/network_system/can_device.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

// The receive buffer as RP1210_ReadMessage pops it, with the buffer's failures turned
// into RP1210 codes.
std::shared_ptr<ReceiveQueue> make_receive_queue(std::shared_ptr<MessageBuffer> buffer);

// Queues the broadcasts of `list` (guarded by `lock`) that are due now into `tx_buffer`
// and answers how long the transmit thread may wait for a record: until the next
// broadcast is due, at most `longest`. A repetition that does not fit is skipped.
std::chrono::nanoseconds queue_due_broadcasts(std::mutex& lock, BroadcastList& list, MessageBuffer& tx_buffer,
                                              std::chrono::nanoseconds longest, std::string_view log_target);

// The bit rate of a rate byte of the bit-rate commands: 4 to 7 give 125000, 250000,
// 500000 and 1000000 bit/s; none for any other byte.
std::optional<std::uint32_t> command_bit_rate(std::uint8_t rate_byte);

// A bit rate as the connection-speed command writes it: rounded, limited to 0 .. 2^32-1.
std::uint32_t whole_bit_rate(double bit_rate);

// Exclusive use of `device` for the client `client_id`: refused (156) when the device has
// two or more clients over all processes (counted under `protocol`), 142 without a
// device; otherwise the device reopens its channel exclusively, waited for up to 3 s on
// "rp1210_excl_<id>". A refusal puts the device back on its shared channel.
ost::Status request_exclusive_use(std::int32_t client_id, HwStatusTable& hw_status, std::uint32_t device_key,
                                  std::uint32_t protocol, const std::shared_ptr<ostbus::CanDevice>& device);

// The questions about a client's device; each fails with 142 without a device.
ost::Result<std::uint64_t> device_firmware_version(const std::shared_ptr<ostbus::CanDevice>& device);
ost::Result<std::uint32_t> device_bus_type(const std::shared_ptr<ostbus::CanDevice>& device);
// Fills the hardware-status bytes of the device's slot (left zero without a device).
void device_status_bytes(const std::shared_ptr<ostbus::CanDevice>& device, HwStatusTable& hw_status,
                         std::uint32_t device_key, std::span<std::uint8_t, 64> area);
ost::Result<ChannelProbe> device_reset_probe(const std::shared_ptr<ostbus::CanDevice>& device);

}  // namespace ostrel32
