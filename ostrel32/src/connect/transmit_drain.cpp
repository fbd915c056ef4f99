#include "connect/transmit_drain.hpp"

#include <algorithm>
#include <cmath>

#include "ostbus32/ostbus32.h"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

// Start of frame to interframe space of an extended frame with 8 data bytes (131 bits),
// and one stuff bit for every four of the 114 bits that may be stuffed.
constexpr double longest_frame_bits = 131 + 114 / 4 + 1;
constexpr double fallback_bit_rate = 250000;
constexpr auto drain_margin = std::chrono::seconds(2);

}  // namespace

std::chrono::nanoseconds longest_frame_time(double bit_rate) {
    if (!(bit_rate > 0)) bit_rate = fallback_bit_rate;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(longest_frame_bits * 1e9 / bit_rate)));
}

double drain_bit_rate(ostbus::CanDevice& device) {
    auto params = device.bus_params();
    if (!params || !(params->config.nominal.bit_rate > 0)) return fallback_bit_rate;
    return params->config.nominal.bit_rate;
}

std::chrono::nanoseconds drain_allowance(std::chrono::nanoseconds wire_time, std::chrono::nanoseconds peer_wait) {
    return 2 * wire_time + drain_margin + peer_wait;
}

bool frames_can_leave(ostbus::CanDevice& device) {
    if (!device.is_open()) return false;
    auto status = device.read_status();
    return !status || (*status & obSTAT_BUS_OFF) == 0;
}

void TransmitDrain::start(std::chrono::nanoseconds allowed) {
    deadline_ns_.store((platform::monotonic_now() + allowed).count());
    started_.store(true);
}

bool TransmitDrain::expired() const { return started() && remaining() == std::chrono::nanoseconds::zero(); }

std::chrono::nanoseconds TransmitDrain::remaining() const {
    const auto left = std::chrono::nanoseconds(deadline_ns_.load()) - platform::monotonic_now();
    return std::max(left, std::chrono::nanoseconds::zero());
}

void flush_driver_queue(ostbus::CanDevice& device, const TransmitDrain& drain, std::int32_t client_id,
                        std::string_view log_target) {
    if (!device.is_open()) return;
    auto status = device.read_status();
    if (!status || (*status & obSTAT_TX_PENDING) == 0) return;
    if (*status & obSTAT_BUS_OFF) {
        logging::error(log_target, "Disconnect of client ID {}: frames left in the driver's queue: the bus is off",
                       client_id);
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(drain.remaining()).count();
    const auto synced = device.write_sync(static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1)));
    if (synced.value != obOK) {
        logging::error(log_target, "Disconnect of client ID {}: frames left in the driver's queue ({})", client_id,
                       ostbus::to_string(synced));
    }
}

std::string_view unsent_reason(const std::atomic<bool>& device_lost,
                               const std::shared_ptr<ostbus::CanDevice>& device) {
    if (device_lost.load()) return "the device is lost";
    if (!device || !frames_can_leave(*device)) return "the device is off the bus";
    return "the time allowed ran out";
}

void drop_unsent(MessageBuffer& tx_buffer, const TransmitDrain& drain, std::int32_t client_id, std::string_view why,
                 std::string_view log_target) {
    const std::size_t dropped = tx_buffer.record_sizes().size() + drain.dropped();
    tx_buffer.clear();
    if (dropped == 0) return;
    logging::error(log_target, "Disconnect of client ID {} dropped {} queued messages: {}", client_id, dropped, why);
}

}  // namespace ostrel32
