#pragma once
// The texts obGetErrorText gives for each status.

#include <cstdint>
#include <string_view>

namespace ostbus_sim {

std::string_view driver_error_text(std::int32_t status);

}  // namespace ostbus_sim
