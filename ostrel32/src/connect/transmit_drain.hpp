#pragma once
// What a disconnect does with the messages a client accepted: they leave first. The
// transmit thread sends what its buffer holds, and nothing new, then ends; the disconnect
// then waits for what the driver still holds of the client's frames. All of it within the
// time those frames need on the wire at the channel's bit rate, twice over, plus a margin,
// and never for a device that is lost or a bus that is off. What cannot leave is dropped,
// and the drop is logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "buffers/message_buffer.hpp"
#include "ostbus/network_system/can_device.hpp"

namespace ostrel32 {

// The longest time one classic frame takes on the wire at `bit_rate` (bit/s): an extended
// identifier, 8 data bytes and every stuff bit the frame can carry.
std::chrono::nanoseconds longest_frame_time(double bit_rate);

// The nominal bit rate of `device` in force, or 250 kbit/s when it cannot be read.
double drain_bit_rate(ostbus::CanDevice& device);

// The time a disconnect allows frames that need `wire_time` on the wire: twice that, plus
// a margin for the driver and the threads that hand the frames on (also on a busy
// machine), plus `peer_wait` for answers the frames wait for.
std::chrono::nanoseconds drain_allowance(std::chrono::nanoseconds wire_time,
                                         std::chrono::nanoseconds peer_wait = std::chrono::nanoseconds::zero());

// Whether frames written to `device` can still leave: it is open and its bus is not off.
bool frames_can_leave(ostbus::CanDevice& device);

// The disconnect's request to the transmit thread, with the time it allows.
class TransmitDrain {
public:
    // From now on the transmit thread takes only what its buffer holds, within `allowed`.
    void start(std::chrono::nanoseconds allowed);
    bool started() const { return started_.load(); }
    // The allowed time has passed.
    bool expired() const;
    // What is left of the allowed time; zero once it has passed.
    std::chrono::nanoseconds remaining() const;
    // A message taken out of the buffer that could not leave.
    void note_dropped() { dropped_.fetch_add(1); }
    std::size_t dropped() const { return dropped_.load(); }

private:
    std::atomic<std::int64_t> deadline_ns_{0};
    std::atomic<bool> started_{false};
    std::atomic<std::size_t> dropped_{0};
};

// Waits, within the drain's time, until the driver has sent every frame written through
// `device`; not when the device is closed or off the bus. What stays in the driver's queue
// is logged under `log_target`.
void flush_driver_queue(ostbus::CanDevice& device, const TransmitDrain& drain, std::int32_t client_id,
                        std::string_view log_target);

// Why messages were left unsent, for the record of the drop: the device was lost, is down
// (off the bus), or the time allowed ran out.
std::string_view unsent_reason(const std::atomic<bool>& device_lost,
                               const std::shared_ptr<ostbus::CanDevice>& device);

// Drops what the transmit thread left in `tx_buffer` and logs it under `log_target`, with
// the messages the thread itself dropped and `why`: nothing when nothing was dropped.
void drop_unsent(MessageBuffer& tx_buffer, const TransmitDrain& drain, std::int32_t client_id, std::string_view why,
                 std::string_view log_target);

}  // namespace ostrel32
