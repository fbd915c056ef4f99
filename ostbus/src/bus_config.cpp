/*
 * Compares bus timings within tolerances, renders them as short text and supplies parameter
 * limits, either fixed defaults or converted from the driver's structure. The comparisons and the
 * text for a whole configuration build on those for a single timing, adding the data phase only
 * for FD.
 */
#include "ostbus/bus_config.hpp"

#include <cmath>

namespace ostbus {
namespace {

// Rounds to three decimals and drops trailing zeros: 500 gives "500", 83.33333 gives "83.333" and
// 33.25 goes through "33.250" to "33.25".
std::string rate_number(double value) {
    const double rounded = std::round(value * 1000.0) / 1000.0;
    if (rounded == std::floor(rounded)) return fmt::format("{:.0f}", rounded);
    const double tenths = rounded * 10.0;
    // Multiplying by ten can leave a tiny binary error, so the test for one decimal allows for it.
    if (std::fabs(tenths - std::round(tenths)) < 1e-9) return fmt::format("{:.1f}", rounded);
    std::string text = fmt::format("{:.3f}", rounded);
    while (text.back() == '0') text.pop_back();
    return text;
}

}  // namespace

bool BusTiming::matches(const BusTiming& requested) const {
    return std::fabs(bit_rate - requested.bit_rate) <= bit_rate_tolerance &&
           std::fabs(sample_point - requested.sample_point) <= sample_point_tolerance;
}

bool BusConfig::matches(const BusConfig& requested) const {
    if (is_fd() != requested.is_fd()) return false;
    if (!nominal.matches(requested.nominal)) return false;
    // Both sides agree on FD by now, so the data timing is dereferenced only when both are FD.
    return !is_fd() || data->matches(*requested.data);
}

std::string to_string(const BusTiming& timing) {
    // Zero, infinity and NaN are not normal numbers and print as a dash.
    if (!std::isnormal(timing.bit_rate)) return "-";
    const double kbit = timing.bit_rate / 1000.0;
    // Rounds as rate_number does before choosing the unit; otherwise 999999.9999 bit/s would print
    // as "1000k" instead of "1M".
    const bool mega = std::round(kbit * 1000.0) / 1000.0 >= 1000.0;
    const std::string number = rate_number(mega ? kbit / 1000.0 : kbit);
    return fmt::format("{:.0f}% @ {}{}", timing.sample_point * 100.0, number, mega ? "M" : "k");
}

std::string to_string(const BusConfig& config) {
    if (!config.is_fd()) return "CC " + to_string(config.nominal);
    return "FD nominal " + to_string(config.nominal) + ", data " + to_string(*config.data);
}

std::string to_string(const BusSettings& settings) {
    if (settings.name) return *settings.name + ": " + to_string(settings.config);
    return to_string(settings.config);
}

BusParamLimits BusParamLimits::defaults() {
    BusParamLimits limits;
    limits.version = 1;
    limits.arbitration_min = TqParams{1, 1, 1, 1, 1, 1};
    limits.data_min = limits.arbitration_min;
    limits.arbitration_max = TqParams{1024, 256, 256, 128, 256, 1024};
    limits.data_max = limits.arbitration_max;
    return limits;
}

BusParamLimits BusParamLimits::from_driver(const obBusParamLimits& l) {
    // Initialised by position, so the order must follow the members of BusParamLimits: each
    // minimum before its maximum.
    return BusParamLimits{l.version, TqParams::from_driver(l.arbitration_min),
                          TqParams::from_driver(l.arbitration_max), TqParams::from_driver(l.data_min),
                          TqParams::from_driver(l.data_max)};
}

}  // namespace ostbus
