#pragma once
// The identity of a driver channel and the filter that picks channels.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace ostbus {

struct ChannelIdentity {
    std::string name;           // empty for every channel read from the driver
    std::uint64_t ean = 0;      // one decimal digit per hexadecimal digit; 0: virtual
    std::uint64_t serial = 0;   // the card number where the driver reports serial 0
    std::uint32_t channel = 0;  // channel number on the interface

    friend bool operator==(const ChannelIdentity&, const ChannelIdentity&) = default;
    friend auto operator<=>(const ChannelIdentity&, const ChannelIdentity&) = default;
};

// "virtual" for 0; else the last five digits and the check digit: "01234-5".
std::string ean_text(std::uint64_t ean);
// "01234-5/12345/0".
std::string to_string(const ChannelIdentity& identity);

struct ChannelFilter {
    std::optional<std::uint64_t> ean;
    std::optional<std::uint64_t> serial;
    std::optional<std::uint32_t> channel;

    friend bool operator==(const ChannelFilter&, const ChannelFilter&) = default;
};

}  // namespace ostbus

template <>
struct fmt::formatter<ostbus::ChannelIdentity> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::ChannelIdentity& id, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::to_string(id), ctx);
    }
};
