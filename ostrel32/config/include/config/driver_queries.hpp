#pragma once
// Two questions the configuration programs ask the driver library through the
// process-wide driver context: how many channels there are, and the text of a status.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ostrel32::config {

// The number of driver channels after a rescan of the interfaces (obEnumHardwareEx); a
// failure carries the driver status as its code.
ost::Result<std::int32_t> driver_channel_count();

// The driver's text for `status` (obGetErrorText, 256 bytes, up to the first zero byte,
// invalid UTF-8 replaced); a status the driver has no text for is named instead.
std::string driver_error_text(std::int32_t status);

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ostrel32::config
