#pragma once
// What a disconnect does with the messages a client accepted: they leave first. The
// transmit thread sends what its buffer holds, and nothing new, then ends; the disconnect
// then waits for what the driver still holds of the client's frames. It waits for as long
// as the frames are leaving, whatever the bit rate and however many others share the bus:
// the transmit buffer shrinking, the transport protocol's frames still to send shrinking
// and the driver's acknowledgements of the client's frames all show that they are. It
// stops waiting as soon as the frames cannot leave (the device is lost or closed, the bus
// is off), and when none of the client's frames has left for `drain_stall_time` (the bus
// is held by others, a peer holds a transfer). What is left then is dropped, and the drop
// is logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "buffers/message_buffer.hpp"
#include "ostbus/network_system/can_device.hpp"

namespace ostrel32 {

// How long a disconnect waits while none of the client's frames leaves.
inline constexpr std::chrono::seconds drain_stall_time{3};

using ostbus::frames_can_leave;

// The disconnect's request to the transmit thread, and the record of how the client's
// frames are leaving.
class TransmitDrain {
public:
    // From now on the transmit thread takes only what its buffer holds.
    void start();
    bool started() const { return started_.load(); }
    // One of the client's frames moved on: out of the transmit buffer, out of a transfer
    // still to send, or onto the bus.
    void note_progress();
    // Draining, and none of the client's frames has moved on for the stall time.
    bool stalled() const;
    // A message taken out of the buffer that could not leave.
    void note_dropped() { dropped_.fetch_add(1); }
    std::size_t dropped() const { return dropped_.load(); }

private:
    std::atomic<std::int64_t> last_progress_ns_{0};
    std::atomic<bool> started_{false};
    std::atomic<std::size_t> dropped_{0};
};

// While `drain` runs, the driver's acknowledgements of the client's own frames in `event`
// (a batch its device received) count as progress: those frames are on the bus.
void note_acknowledged(TransmitDrain& drain, const ostbus::CanDeviceEvent& event);

// Waits, in short looks, until the driver has sent every frame written through `device`
// (true), while the client's frames are leaving: not once the device is lost or closed or
// its bus is off, nor once `drain` has stalled (false). What stays in the driver's queue
// is logged under `log_target`.
bool flush_driver_queue(ostbus::CanDevice& device, const TransmitDrain& drain, const std::atomic<bool>& device_lost,
                        std::int32_t client_id, std::string_view log_target);

// Why messages were left unsent, for the record of the drop: the device was lost, is down
// (off the bus), or the frames stopped leaving.
std::string_view unsent_reason(const std::atomic<bool>& device_lost,
                               const std::shared_ptr<ostbus::CanDevice>& device);

// Drops what the transmit thread left in `tx_buffer` and logs it under `log_target`, with
// the messages the thread itself dropped and `why`: nothing when nothing was dropped.
void drop_unsent(MessageBuffer& tx_buffer, const TransmitDrain& drain, std::int32_t client_id, std::string_view why,
                 std::string_view log_target);

}  // namespace ostrel32
