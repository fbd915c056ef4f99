#pragma once
// Frames to and from the driver library: the checks and conversions every caller of
// obWrite and obRead/obReadWait needs.

#include <cstdint>
#include <optional>

#include "ostbus/can_message.hpp"
#include "ostbus/driver_status.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/result.hpp"

namespace ostbus {

// Writes one frame with obWrite: its length code (not the size of its data) goes to the
// driver, with no data pointer when the code is 0. A frame that carries fewer data bytes
// than its length code asks is refused with obERR_PARAM and never reaches the driver.
DriverStatus write_frame(obHandle handle, const CanMessage& message);

// Reads one frame: obReadWait with the time-out when one is given, else obRead. The
// frame keeps the data bytes its length code stands for (at most 8 for a classic frame,
// 64 for FD) and the named flags; its time stamp is the driver's 32-bit time widened by
// `clock` (one per handle). Fails with the driver's status, obERR_NOMSG when none came.
ost::Result<CanMessage, DriverStatus> read_frame(obHandle handle, std::optional<std::uint32_t> timeout_ms,
                                                 TimestampExtender& clock);

}  // namespace ostbus
