#pragma once
// The driver's status value and the error of the CAN network system.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/result.hpp"

namespace ostbus {

// A signed 32-bit driver status: 0 obOK, the obERR_ values from -1 down to -49.
struct DriverStatus {
    std::int32_t value = 0;

    constexpr DriverStatus() = default;
    constexpr DriverStatus(std::int32_t v) : value(v) {}  // NOLINT: statuses come from the driver as ints

    constexpr bool ok() const { return value == 0; }
    // The status's name, such as "obERR_NO_ACCESS"; empty for a value outside 0 to -49.
    std::string_view name() const;

    friend constexpr bool operator==(DriverStatus, DriverStatus) = default;
    friend constexpr auto operator<=>(DriverStatus, DriverStatus) = default;
};

// The name, or "DriverStatus(<value>)" for a value that has none.
std::string to_string(DriverStatus status);

// An error of the CAN network system and of the J1939 stack.
struct OstbusError {
    DriverStatus status;
    std::string message;

    friend bool operator==(const OstbusError&, const OstbusError&) = default;
};

// `OstbusError { status: obERR_NO_ACCESS, message: "text" }`.
std::string debug_string(const OstbusError& error);

// The common error value with the status as its code.
inline ost::Error to_error(const OstbusError& error) { return ost::Error{error.status.value, error.message}; }

// A text in double quotes with the escapes of a debug form (\" \\ \n \r \t \0 \u{..}).
std::string quoted(std::string_view text);

}  // namespace ostbus

template <>
struct fmt::formatter<ostbus::DriverStatus> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(ostbus::DriverStatus s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::to_string(s), ctx);
    }
};

template <>
struct fmt::formatter<ostbus::OstbusError> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::OstbusError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::debug_string(e), ctx);
    }
};
