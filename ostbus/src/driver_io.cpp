/*
 * Moves single frames between CanMessage and the driver's C calls, turning driver codes into
 * DriverStatus. A message is checked before it is written.
 */
#include "ostbus/driver_io.hpp"

namespace ostbus {

DriverStatus write_frame(obHandle handle, const CanMessage& message) {
    const DriverStatus checked = check_writable(message);
    if (!checked.ok()) return checked;
    // A frame with DLC 0 has no payload to point at.
    const void* data = message.dlc == 0 ? nullptr : message.data.data();
    return DriverStatus(obWrite(handle, message.id, data, message.dlc, message.flag.bits));
}

ost::Result<CanMessage, DriverStatus> read_frame(obHandle handle, std::optional<std::uint32_t> timeout_ms,
                                                 TimestampExtender& clock) {
    std::uint32_t id = 0;
    std::uint8_t data[max_frame_data] = {};
    std::uint32_t dlc = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    // Without a timeout, obRead is used instead of the waiting call.
    const obStatus status = timeout_ms ? obReadWait(handle, &id, data, &dlc, &flags, &time, *timeout_ms)
                                       : obRead(handle, &id, data, &dlc, &flags, &time);
    if (status != obOK) return ost::fail(DriverStatus(status));
    // The clock advances only after a successful read, so a failed one leaves its reference
    // unchanged.
    return received_frame(id, data, dlc, flags, clock.extend(time));
}

}  // namespace ostbus
