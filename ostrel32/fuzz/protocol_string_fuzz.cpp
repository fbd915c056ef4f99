// Any text as the protocol string of a connect: it parses to a consistent ProtocolSpec
// whose timing can be chosen, or fails with one of the parser's own messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "connect/protocol_string.hpp"

namespace {

using namespace ostrel32;

// Aborting is what the fuzzer records as a crash, and unlike assert it also works in builds that
// define NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

// Messages are compared whole, so a new or reworded parser message must be entered here too, or
// the first input that reaches it aborts.
const std::set<std::string> known_messages = {
    "Unsupported protocol", "Empty parameter string after colon", "Invalid parameter format",
    "Empty parameter value", "Unknown parameter key", "Invalid baud rate", "Unsupported baud rate",
    "Invalid sample point", "Invalid SJW", "Invalid PROP_SEG", "Invalid PHASE_SEG1", "Invalid PHASE_SEG2",
    "Invalid TSEG1", "Invalid TSEG2", "SampleTimes must be 1 or 3", "Invalid ID size, must be 11, 29 or B",
    "Invalid channel", "Invalid SampleLocation", "PROP_SEG missing", "PHASE_SEG1 missing",
    "PHASE_SEG2 missing", "TSEG1 missing", "TSEG2 missing", "SampleTimes missing", "Invalid SampleTimes",
    "Unexpected SJW", "Unexpected SampleTimes", "Unexpected IDSize", "SJW missing",
    "J1939 does not support 11-bit identifiers",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view carries its length: the bytes may include NULs, have no terminator and may be
    // empty.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto spec = parse_protocol_string(text);
    if (!spec) {
        check(spec.error().code == invalid_protocol_code);
        check(known_messages.count(spec.error().message) == 1);
        return 0;
    }
    check(spec->validate().has_value());
    // A rate of 0 means none is set. The timing chosen for such a spec may still carry a rate,
    // which is checked separately below.
    check(spec->bit_rate == 0 || (spec->bit_rate >= 1000 && spec->bit_rate <= 1000000));
    auto timing = spec->bus_timing();
    check(timing.has_value());
    if (const auto* rate = std::get_if<BitRateTiming>(&*timing)) {
        check(rate->bit_rate >= 1000 && rate->bit_rate <= 1000000);
        // Both bounds are written as conditions that must hold, so a NaN sample point fails as
        // well.
        check(rate->sample_point >= 0.5 && rate->sample_point <= 0.95);
    } else if (const auto* segments = std::get_if<SegmentTiming>(&*timing)) {
        check(segments->bit_rate >= 1000 && segments->bit_rate <= 1000000);
        check(segments->sjw >= 1 && segments->sjw <= 4);
    } else {
        // Any other kind of timing is accepted only when the spec has no bit rate; a rate that was
        // set must not get lost on the way.
        check(spec->bit_rate == 0);
    }
    return 0;
}
