#pragma once
// Text that arrives from the driver library as bytes: taken as UTF-8, every invalid
// sequence replaced by U+FFFD.

#include <string>
#include <string_view>

namespace ostbus {

std::string utf8_lossy(std::string_view bytes);

}  // namespace ostbus
