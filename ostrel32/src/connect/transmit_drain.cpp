/*
 * Measures whether a disconnecting client's frames are still leaving, and ends the wait when they
 * are not. TransmitDrain keeps the time of the last progress in atomics; note_acknowledged renews
 * it from received events, and flush_driver_queue polls the driver against it. Afterwards
 * unsent_reason supplies the wording and drop_unsent empties the buffer and logs the loss. start()
 * must come first, because stalled() and note_acknowledged() do nothing before it.
 */
#include "connect/transmit_drain.hpp"

#include <algorithm>

#include "ostbus32/ostbus32.h"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

// How long one look at the driver's queue waits for it to empty: a bus that goes off or a
// device that goes away meanwhile is noticed within this time.
constexpr std::uint32_t driver_poll_ms = 50;

}  // namespace

// The time is stored before the flag, so a thread that sees the drain started never measures the
// stall from the initial zero.
void TransmitDrain::start() {
    last_progress_ns_.store(platform::monotonic_now().count());
    started_.store(true);
}

void TransmitDrain::note_progress() { last_progress_ns_.store(platform::monotonic_now().count()); }

// With the 3 s limit, progress 2.9 s ago is no stall, while exactly 3 s ago is one.
bool TransmitDrain::stalled() const {
    if (!started()) return false;
    const auto since = platform::monotonic_now() - std::chrono::nanoseconds(last_progress_ns_.load());
    return since >= drain_stall_time;
}

void note_acknowledged(TransmitDrain& drain, const ostbus::CanDeviceEvent& event) {
    if (!drain.started() || event.kind() != ostbus::EventKind::Payload) return;
    const auto& frames = event.frames();
    // One acknowledged frame is enough: the batch renews the time once, however many frames it
    // holds.
    if (std::any_of(frames.begin(), frames.end(),
                    [](const ostbus::CanMessage& frame) { return frame.flag.any(ostbus::CanMsgFlags::TXACK); })) {
        drain.note_progress();
    }
}

bool flush_driver_queue(ostbus::CanDevice& device, const TransmitDrain& drain, const std::atomic<bool>& device_lost,
                        std::int32_t client_id, std::string_view log_target) {
    for (;;) {
        // A lost or closed device took what the driver held with it.
        if (device_lost.load() || !device.is_open()) return false;
        auto status = device.read_status();
        if (!status) return false;
        // Tested ahead of the bus state, so an empty queue counts as sent even when the bus is
        // off.
        if ((*status & obSTAT_TX_PENDING) == 0) return true;
        if (*status & obSTAT_BUS_OFF) {
            logging::error(log_target, "Disconnect of client ID {}: frames left in the driver's queue: the bus is off",
                           client_id);
            return false;
        }
        if (drain.stalled()) {
            logging::error(log_target,
                           "Disconnect of client ID {}: frames left in the driver's queue: none went out for {} s",
                           client_id, drain_stall_time.count());
            return false;
        }
        // A time-out here only starts the next round, which repeats the checks above.
        const auto synced = device.write_sync(driver_poll_ms);
        if (synced.value == obOK) return true;
        if (synced.value != obERR_TIMEOUT) {
            logging::error(log_target, "Disconnect of client ID {}: frames left in the driver's queue ({})", client_id,
                           ostbus::to_string(synced));
            return false;
        }
    }
}

std::string_view unsent_reason(const std::atomic<bool>& device_lost,
                               const std::shared_ptr<ostbus::CanDevice>& device) {
    if (device_lost.load()) return "the device is lost";
    if (!device || !frames_can_leave(*device)) return "the device is off the bus";
    return "its frames stopped leaving";
}

void drop_unsent(MessageBuffer& tx_buffer, const TransmitDrain& drain, std::int32_t client_id, std::string_view why,
                 std::string_view log_target) {
    // Adds the messages still buffered to those already taken out and given up; counted before
    // clear(), which would lose the first number.
    const std::size_t dropped = tx_buffer.record_sizes().size() + drain.dropped();
    tx_buffer.clear();
    if (dropped == 0) return;
    logging::error(log_target, "Disconnect of client ID {} dropped {} queued messages: {}", client_id, dropped, why);
}

}  // namespace ostrel32
