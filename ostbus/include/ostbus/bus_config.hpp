#pragma once
// Bus timing (classic or FD), the settings of a bus, and the driver's time-quanta records.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ostbus32/ostbus32.h"

namespace ostbus {

// The bit rates, in bit/s, at which classic CAN channels are run.
inline constexpr std::uint32_t classic_min_bit_rate = 1000;
inline constexpr std::uint32_t classic_max_bit_rate = 1000000;

// One phase of bus timing.
struct BusTiming {
    double bit_rate = 0;          // bit/s
    double sample_point = 0;      // fraction of the bit
    double bit_rate_tolerance = 0;
    double sample_point_tolerance = 0;

    // Whether `requested` matches this timing in force: bit rates within this timing's
    // bit-rate tolerance, sample points within its sample-point tolerance.
    bool matches(const BusTiming& requested) const;

    friend bool operator==(const BusTiming&, const BusTiming&) = default;
};

// Classic timing (nominal only) or FD timing (nominal and data).
struct BusConfig {
    BusTiming nominal;
    std::optional<BusTiming> data;  // present for FD

    static BusConfig classic(BusTiming nominal) { return BusConfig{nominal, std::nullopt}; }
    static BusConfig fd(BusTiming nominal, BusTiming data) { return BusConfig{nominal, data}; }
    bool is_fd() const { return data.has_value(); }

    // Both classic or both FD, and every timing of `requested` matches this one's.
    bool matches(const BusConfig& requested) const;

    friend bool operator==(const BusConfig&, const BusConfig&) = default;
};

struct BusSettings {
    BusConfig config;
    std::optional<std::string> name;
    bool exclusive = false;

    friend bool operator==(const BusSettings&, const BusSettings&) = default;
};

// "88% @ 250k", "75% @ 1M", "-" without a usable bit rate.
std::string to_string(const BusTiming& timing);
// "CC 88% @ 250k", "FD nominal 80% @ 500k, data 75% @ 2M".
std::string to_string(const BusConfig& config);
// "name: CC 88% @ 250k", or the config alone.
std::string to_string(const BusSettings& settings);

// Time quanta of one phase, in the driver's order.
struct TqParams {
    std::int32_t tq = 0;  // time quanta per bit
    std::int32_t phase1 = 0;
    std::int32_t phase2 = 0;
    std::int32_t sjw = 0;
    std::int32_t prop = 0;
    std::int32_t prescaler = 0;

    obBusParamsTq to_driver() const { return obBusParamsTq{tq, phase1, phase2, sjw, prop, prescaler}; }
    static TqParams from_driver(const obBusParamsTq& p) {
        return TqParams{p.tq, p.phase1, p.phase2, p.sjw, p.prop, p.prescaler};
    }

    friend bool operator==(const TqParams&, const TqParams&) = default;
};

// Driver channel item 45.
struct BusParamLimits {
    std::int32_t version = 0;
    TqParams arbitration_min;
    TqParams arbitration_max;
    TqParams data_min;
    TqParams data_max;

    // What to assume when the driver refuses the item.
    static BusParamLimits defaults();
    static BusParamLimits from_driver(const obBusParamLimits& limits);

    friend bool operator==(const BusParamLimits&, const BusParamLimits&) = default;
};

static_assert(sizeof(obBusParamLimits) == 100);

}  // namespace ostbus

template <>
struct fmt::formatter<ostbus::BusTiming> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::BusTiming& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::to_string(t), ctx);
    }
};

template <>
struct fmt::formatter<ostbus::BusConfig> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::BusConfig& c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::to_string(c), ctx);
    }
};

template <>
struct fmt::formatter<ostbus::BusSettings> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::BusSettings& s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(ostbus::to_string(s), ctx);
    }
};
