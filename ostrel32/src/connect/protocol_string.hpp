#pragma once
// The protocol string of RP1210_ClientConnect ("CAN", "J1939:Baud=500",
// "CAN:BAUD=250,SAMPLELOCATION=75,SJW=2,IDSIZE=29", ...): parsing, the consistency rules and
// the choice of the bit timing the device is opened with. Pure text and number handling.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/result.hpp"

namespace ostrel32 {

// The RP1210 code that connect answers for every failure of this module.
inline constexpr std::int32_t invalid_protocol_code = 136;

// Detect the bit rate on the bus.
struct AutomaticTiming {
    friend bool operator==(const AutomaticTiming&, const AutomaticTiming&) = default;
};

// A bit rate with a sample point (a fraction such as 0.875), each with its tolerance.
struct BitRateTiming {
    double bit_rate = 0.0;
    double sample_point = 0.0;
    double bit_rate_tolerance = 0.001;
    double sample_point_tolerance = 0.001;

    friend bool operator==(const BitRateTiming&, const BitRateTiming&) = default;
};

// Explicit segments in time quanta. Parsed and validated, but no client opens a device
// with it: connect refuses it.
struct SegmentTiming {
    std::uint32_t bit_rate = 0;
    std::uint8_t tseg1 = 0;
    std::uint8_t tseg2 = 0;
    std::uint8_t sjw = 0;
    std::uint8_t samples = 0;

    friend bool operator==(const SegmentTiming&, const SegmentTiming&) = default;
};

// The bit timing chosen from a protocol string. Kept free of the driver layer's types:
// connect maps it onto the device's timing.
using TimingRequest = std::variant<AutomaticTiming, BitRateTiming, SegmentTiming>;

// The parsed protocol string.
struct ProtocolSpec {
    std::optional<float> sample_point;         // SAMPLELOCATION, percent
    std::optional<std::uint32_t> channel;      // CHANNEL, 1-based
    std::uint32_t bit_rate = 250000;           // bit/s; 0 = automatic detection
    std::optional<std::uint8_t> prop_seg;      // PROP_SEG
    std::optional<std::uint8_t> phase_seg1;    // PHASE_SEG1
    std::optional<std::uint8_t> phase_seg2;    // PHASE_SEG2
    std::optional<std::uint8_t> tseg1;         // TSEG1
    std::optional<std::uint8_t> tseg2;         // TSEG2
    std::optional<std::uint8_t> sjw;           // SJW
    std::optional<std::uint8_t> sample_times;  // SAMPLETIMES, 1 or 3
    std::optional<std::uint8_t> id_size;       // IDSIZE 11 or 29; absent = both sizes
    bool is_can = true;                        // "CAN" (true) or "J1939" (false)

    // The consistency rules; the first rule that applies gives the failure.
    // Failures carry invalid_protocol_code and the rule's message.
    ost::Status validate() const;

    // Validates, then chooses the timing: explicit segments, else a bit rate with its
    // sample point, else automatic detection.
    ost::Result<TimingRequest> bus_timing() const;

    friend bool operator==(const ProtocolSpec&, const ProtocolSpec&) = default;
};

// Parses the protocol text. Failures carry invalid_protocol_code and the message.
ost::Result<ProtocolSpec> parse_protocol_string(std::string_view text);

}  // namespace ostrel32
