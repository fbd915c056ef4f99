/*
 * Turns a bit rate and sample point into the numbers a CAN driver takes, and judges whether the
 * rate it reports back is close enough. One calculation uses a fixed count of quanta; the other
 * searches for a prescaler within given limits. No state is kept between calls.
 */
#include "ostbus/network_system/bit_timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostbus {

// One fixed quantum precedes tseg1, hence the minus one below: 500000 at 0.875 gives 16 quanta, 14
// of them up to the sample, so tseg1 is 13 and tseg2 is 2.
ClassicSegments classic_segments(double bit_rate, double sample_point) {
    const std::int64_t quanta = bit_rate <= 500000.0 ? 16 : 8;
    double k = std::round(static_cast<double>(quanta) * sample_point);
    if (!(k >= 0.0)) k = 0.0;  // also NaN
    k = std::min(k, 4294967295.0);
    double rate = std::round(bit_rate);
    // The negated test also catches NaN, which becomes 0. Clamping must precede the cast, since
    // converting an out-of-range double is undefined.
    if (!(rate >= static_cast<double>(std::numeric_limits<std::int32_t>::min()))) {
        rate = std::isnan(rate) ? 0.0 : std::numeric_limits<std::int32_t>::min();
    }
    rate = std::min(rate, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    const std::int64_t sample_quanta = static_cast<std::int64_t>(k);
    ClassicSegments s;
    s.bit_rate = static_cast<std::int32_t>(rate);
    // Out-of-range sample points give segments the driver refuses.
    s.tseg1 = static_cast<std::uint32_t>(sample_quanta - 1);
    s.tseg2 = static_cast<std::uint32_t>(quanta - sample_quanta);
    return s;
}

std::optional<TqParams> search_time_quanta(double clock_hz, const BusTiming& timing, const TqParams& max,
                                           std::int32_t max_prescaler) {
    const double rate = timing.bit_rate;
    const double sample = timing.sample_point;
    if (!(rate > 0.0) || !std::isfinite(rate) || !(clock_hz > 0.0) || !std::isfinite(sample)) return std::nullopt;
    const double cycles = clock_hz / rate;  // clock cycles per bit
    const double before_sample = cycles * sample;
    // Below this divider, one part of the bit would exceed its segment limits.
    const double first = std::max(before_sample / (static_cast<double>(max.prop) + max.phase1 + 1),
                                  (cycles - before_sample) / static_cast<double>(max.phase2));
    double start = std::ceil(first);
    if (!(start >= 1.0)) start = 1.0;
    if (start > static_cast<double>(max_prescaler)) return std::nullopt;
    // Counting up finds the lowest prescaler within tolerance. At 80 MHz, 500000 and 0.75 a bit is
    // 160 cycles, so prescaler 2 gives q1 60, q2 20 and the exact rate.
    for (std::int64_t p = static_cast<std::int64_t>(start); p <= max_prescaler; ++p) {
        const double prescaler = static_cast<double>(p);
        const double q1 = std::round(before_sample / prescaler);
        const double q2 = std::round(cycles * (1.0 - sample) / prescaler);
        const double quanta = q1 + q2;
        if (!(quanta > 0.0) || q1 < 1.0 || quanta > 2147483647.0) continue;
        const double actual = clock_hz / prescaler / quanta;
        if (std::fabs(actual - rate) / rate <= timing.bit_rate_tolerance) {
            TqParams result;
            result.tq = static_cast<std::int32_t>(quanta);
            // Phase1 fills first and prop takes the rest, which the starting prescaler keeps
            // within max.prop.
            result.phase1 = std::min(max.phase1, static_cast<std::int32_t>(q1 - 1.0));
            result.phase2 = static_cast<std::int32_t>(q2);
            result.sjw = std::min(max.sjw, static_cast<std::int32_t>(q2));
            result.prop = static_cast<std::int32_t>(q1 - 1.0) - result.phase1;
            result.prescaler = static_cast<std::int32_t>(p);
            return result;
        }
    }
    return std::nullopt;
}

bool segment_rate_accepted(double requested, double reported) {
    return std::fabs(reported - requested) <= 0.001;
}

bool quanta_rate_accepted(const BusTiming& requested, double reported) {
    // The tolerance is a fraction of the rate: 500000 at 0.01 allows 5000.5.
    const double allowed = std::fabs(requested.bit_rate) * requested.bit_rate_tolerance + 0.5;
    return std::fabs(reported - requested.bit_rate) <= allowed;
}

}  // namespace ostbus
