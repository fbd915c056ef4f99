#pragma once
// Turning a requested bit timing into what the driver takes, and checking what it
// reports back. Pure functions: no driver calls.

#include <cstdint>
#include <optional>

#include "ostbus/bus_config.hpp"

namespace ostbus {

// Arguments of obSetBusParams for a driver that takes segments.
struct ClassicSegments {
    std::int32_t bit_rate = 0;
    std::uint32_t tseg1 = 0;
    std::uint32_t tseg2 = 0;
    std::uint32_t sjw = 1;
    std::uint32_t samples = 1;
    std::uint32_t sync_mode = 0;

    friend bool operator==(const ClassicSegments&, const ClassicSegments&) = default;
};

// 16 time quanta per bit up to 500 kbit/s, 8 above; the sample point placed on the
// nearest quantum.
ClassicSegments classic_segments(double bit_rate, double sample_point);

// The first prescaler from the smallest workable one up to and including `max_prescaler`
// whose bit rate (clock / prescaler / quanta) lies within the timing's bit-rate
// tolerance, read as a fraction of the bit rate. None when no prescaler fits.
std::optional<TqParams> search_time_quanta(double clock_hz, const BusTiming& timing, const TqParams& max,
                                           std::int32_t max_prescaler);

// Whether the bit rate a driver reports for segments set from `requested` is the one
// asked for: within 0.001 bit/s.
bool segment_rate_accepted(double requested, double reported);

// Whether the bit rate a driver reports for time quanta found by search_time_quanta is
// acceptable: within the same relative tolerance the search used, plus half a bit per
// second because the driver reports whole bits per second.
bool quanta_rate_accepted(const BusTiming& requested, double reported);

}  // namespace ostbus
