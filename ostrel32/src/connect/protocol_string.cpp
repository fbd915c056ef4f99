/*
 * Turns a protocol string such as "CAN:BAUD=500,SAMPLELOCATION=80,SJW=1" into a ProtocolSpec, and
 * a spec into a bit timing request. The parser splits the text at its first colon and then at
 * commas, and hands each KEY=VALUE pair to apply_parameter, which checks that value alone and
 * stores it. Rules between keys wait for validate, run once the last pair is stored, so the pairs
 * may come in any order and a repeated key keeps its last value. bus_timing validates the spec
 * again before it chooses the form of the request. A refusal ends the work at once with an error.
 */
#include "connect/protocol_string.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace ostrel32 {
namespace {

// Both limits are in bits per second. The lower one turns away the 0 that stands for an automatic
// rate; parse_baud stores nothing else below 1001.
constexpr std::uint32_t min_bit_rate = 1000;
constexpr std::uint32_t max_bit_rate = 1000000;

ost::Unexpected<ost::Error> refuse(const char* message) {
    return ost::fail(invalid_protocol_code, message);
}

// ASCII only: the names and keys are ASCII, other bytes pass through unchanged.
std::string to_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal number: digits with at most one leading '+', no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" ends here; a second sign fails below as a non-digit.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so a long number stops before `value` can wrap: with a limit
        // of 255, "2560" goes 2, 25, 256 and is refused there. This holds for limits far below the
        // 64-bit range, and the callers pass at most 2^32 - 1.
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
    const auto value = parse_unsigned(text, std::numeric_limits<std::uint8_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

// `upper` must already be in upper case, or a text with letters never matches.
bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    return to_upper(text) == upper;
}

// A decimal floating-point number: an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent; or "inf", "infinity", "nan" in any case. Parsed
// without regard to the process's locale. A value beyond the range of float becomes an
// infinity (or zero), which the sample-point rule then refuses.
std::optional<float> parse_float(std::string_view text) {
    bool negative = false;
    // from_chars takes no leading '+', so the sign comes off here and goes back on at the end. A
    // second sign finds no digit below and is refused.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::string upper = to_upper(text);
    if (upper == "INF" || upper == "INFINITY") {
        const float inf = std::numeric_limits<float>::infinity();
        return negative ? -inf : inf;
    }
    if (upper == "NAN") return std::numeric_limits<float>::quiet_NaN();

    // Check the grammar ourselves: from_chars would also take forms such as "nan(...)".
    std::size_t i = 0;
    // Counts digits on both sides of the point, so "80." and ".5" pass and "." does not.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative_exponent = text[i] == '-';
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                           std::chars_format::general);
    // from_chars leaves `value` untouched here and does not tell too large from too small, so the
    // exponent's sign decides: "1e400" becomes an infinity, "1e-400" zero.
    if (ec == std::errc::result_out_of_range) {
        value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    // Converting a double beyond float's range is undefined, so a value such as 1e39 is replaced
    // before the cast.
    float result = std::fabs(value) > std::numeric_limits<float>::max()
                       ? std::numeric_limits<float>::infinity()
                       : static_cast<float>(value);
    return negative ? -result : result;
}

ost::Status parse_baud(std::string_view value, ProtocolSpec& spec) {
    if (equals_ignoring_case(value, "AUTO")) {
        // 0 means automatic: validate refuses it beside a sample point or segments, and bus_timing
        // answers it with AutomaticTiming.
        spec.bit_rate = 0;
        return {};
    }
    const auto number = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
    if (!number) return refuse("Invalid baud rate");
    switch (*number) {
        case 125: spec.bit_rate = 125000; return {};
        case 250: spec.bit_rate = 250000; return {};
        case 500: spec.bit_rate = 500000; return {};
        case 1000: spec.bit_rate = 1000000; return {};
        default: break;
    }
    // The four short forms above count in kilobits, and 1000 is one of them, so plain bits per
    // second start at 1001. "100" is refused, while "100000" is stored as it stands.
    if (*number < 1001 || *number > max_bit_rate) return refuse("Unsupported baud rate");
    spec.bit_rate = static_cast<std::uint32_t>(*number);
    return {};
}

// One KEY=VALUE parameter, key already upper-cased, both sides trimmed and the value not empty.
ost::Status apply_parameter(const std::string& key, std::string_view value, ProtocolSpec& spec) {
    // Ties a key to the field it fills and to its refusal message, so that the one-byte keys share
    // a single loop.
    struct SegmentKey {
        const char* key;
        std::optional<std::uint8_t> ProtocolSpec::*field;
        const char* message;
    };
    static constexpr SegmentKey segment_keys[] = {
        {"SJW", &ProtocolSpec::sjw, "Invalid SJW"},
        {"PROP_SEG", &ProtocolSpec::prop_seg, "Invalid PROP_SEG"},
        {"PHASE_SEG1", &ProtocolSpec::phase_seg1, "Invalid PHASE_SEG1"},
        {"PHASE_SEG2", &ProtocolSpec::phase_seg2, "Invalid PHASE_SEG2"},
        {"TSEG1", &ProtocolSpec::tseg1, "Invalid TSEG1"},
        {"TSEG2", &ProtocolSpec::tseg2, "Invalid TSEG2"},
    };

    if (key == "BAUD") return parse_baud(value, spec);
    if (key == "SAMPLELOCATION") {
        const auto sample_point = parse_float(value);
        if (!sample_point) return refuse("Invalid sample point");
        spec.sample_point = *sample_point;
        return {};
    }
    for (const auto& entry : segment_keys) {
        if (key != entry.key) continue;
        const auto number = parse_u8(value);
        if (!number) return refuse(entry.message);
        // Only the fit in one byte has been checked. The allowed range waits for validate, so
        // SJW=9 is stored here and refused there.
        spec.*entry.field = *number;
        return {};
    }
    if (key == "SAMPLETIMES") {
        // Compared as text, so "01" and "+1" are refused although the numeric keys take them.
        if (value == "1") {
            spec.sample_times = 1;
        } else if (value == "3") {
            spec.sample_times = 3;
        } else {
            return refuse("SampleTimes must be 1 or 3");
        }
        return {};
    }
    if (key == "IDSIZE") {
        if (value == "11") {
            spec.id_size = 11;
        } else if (value == "29") {
            spec.id_size = 29;
        } else if (equals_ignoring_case(value, "B")) {
            // Undoes an earlier IDSIZE and leaves the field as if the key had not been given, so
            // validate cannot tell the two apart.
            spec.id_size.reset();
        } else {
            return refuse("Invalid ID size, must be 11, 29 or B");
        }
        return {};
    }
    if (key == "CHANNEL") {
        const auto number = parse_unsigned(value, std::numeric_limits<std::uint32_t>::max());
        if (!number) return refuse("Invalid channel");
        // 0 is stored too; channel_index in connect.cpp refuses it once the device is known.
        spec.channel = static_cast<std::uint32_t>(*number);
        return {};
    }
    return refuse("Unknown parameter key");
}

// A missing value counts as outside, so callers test for presence first to give the more exact
// message.
bool within(const std::optional<std::uint8_t>& value, unsigned low, unsigned high) {
    return value && *value >= low && *value <= high;
}

}  // namespace

ost::Result<ProtocolSpec> parse_protocol_string(std::string_view text) {
    const auto colon = text.find(':');
    // Without a colon, substr gets npos and takes the whole text, so a bare "CAN" still names a
    // protocol. The name is not trimmed: "CAN :BAUD=500" is refused.
    const std::string name = to_upper(text.substr(0, colon));

    ProtocolSpec spec;
    if (name == "CAN") {
        spec.is_can = true;
    } else if (name == "J1939") {
        spec.is_can = false;
    } else {
        return refuse("Unsupported protocol");
    }

    if (colon != std::string_view::npos) {
        std::string_view parameters = text.substr(colon + 1);
        if (parameters.empty()) return refuse("Empty parameter string after colon");
        // Every piece between commas is a parameter, empty pieces included.
        while (true) {
            const auto comma = parameters.find(',');
            const std::string_view piece = parameters.substr(0, comma);
            const auto equals = piece.find('=');
            // Empty pieces end here, so the trailing comma in "BAUD=500," is an error.
            if (equals == std::string_view::npos) return refuse("Invalid parameter format");
            const std::string_view value = trim(piece.substr(equals + 1));
            if (value.empty()) return refuse("Empty parameter value");
            const std::string key = to_upper(trim(piece.substr(0, equals)));
            if (auto applied = apply_parameter(key, value, spec); !applied) {
                return ost::fail(std::move(applied).error());
            }
            if (comma == std::string_view::npos) break;
            parameters.remove_prefix(comma + 1);
        }
    }

    if (auto valid = spec.validate(); !valid) return ost::fail(std::move(valid).error());
    return spec;
}

ost::Status ProtocolSpec::validate() const {
    // False for the 0 of BAUD=AUTO, so the three explicit timing forms below need a fixed rate.
    const bool valid_bit_rate = bit_rate >= min_bit_rate && bit_rate <= max_bit_rate;
    bool check_sjw = true;

    if (sample_point) {
        // Written so that a value that is not a number falls outside.
        if (!(*sample_point >= 50.0f && *sample_point <= 95.0f)) {
            return refuse("Invalid SampleLocation");
        }
        if (!valid_bit_rate) return refuse("Invalid baud rate");
    } else if (prop_seg || phase_seg1 || phase_seg2) {
        if (!valid_bit_rate) return refuse("Invalid baud rate");
        if (!prop_seg) return refuse("PROP_SEG missing");
        if (!within(prop_seg, 1, 8)) return refuse("Invalid PROP_SEG");
        if (!phase_seg1) return refuse("PHASE_SEG1 missing");
        if (!within(phase_seg1, 1, 8)) return refuse("Invalid PHASE_SEG1");
        if (!phase_seg2) return refuse("PHASE_SEG2 missing");
        if (!within(phase_seg2, 1, 8)) return refuse("Invalid PHASE_SEG2");
    } else if (tseg1 || tseg2) {
        if (!valid_bit_rate) return refuse("Invalid baud rate");
        if (!tseg1) return refuse("TSEG1 missing");
        if (!within(tseg1, 2, 15)) return refuse("Invalid TSEG1");
        if (!tseg2) return refuse("TSEG2 missing");
        if (*tseg2 > 7) return refuse("Invalid TSEG2");
        if (!sample_times) return refuse("SampleTimes missing");
        if (*sample_times != 1 && *sample_times != 3) return refuse("Invalid SampleTimes");
    } else {
        // With neither a sample point nor segments, keys that go with them are refused:
        // "CAN:BAUD=500,IDSIZE=11" fails, while IDSIZE=B passes because it leaves the field empty.
        // The bit rate goes unchecked in this branch, which lets the automatic 0 through.
        if (sjw) return refuse("Unexpected SJW");
        if (sample_times) return refuse("Unexpected SampleTimes");
        if (id_size) return refuse("Unexpected IDSize");
        check_sjw = false;
    }

    if (check_sjw) {
        if (!sjw) return refuse("SJW missing");
        if (!within(sjw, 1, 4)) return refuse("Invalid SJW");
    }

    // An empty id_size does not equal 11, so J1939 passes without IDSIZE, with B or with 29.
    if (!is_can && id_size == 11) return refuse("J1939 does not support 11-bit identifiers");
    return {};
}

ost::Result<TimingRequest> ProtocolSpec::bus_timing() const {
    if (auto valid = validate(); !valid) return ost::fail(std::move(valid).error());

    if (tseg1 && tseg2 && sjw && sample_times) {
        return TimingRequest{SegmentTiming{bit_rate, *tseg1, *tseg2, *sjw, *sample_times}};
    }
    if (phase_seg1 && phase_seg2 && prop_seg && sjw) {
        // The request has one segment before the sample point, so the two are added: PROP_SEG=6
        // and PHASE_SEG1=7 give 13, and PHASE_SEG2 takes the place of TSEG2.
        const auto tseg1_sum = static_cast<std::uint8_t>(*prop_seg + *phase_seg1);
        return TimingRequest{SegmentTiming{bit_rate, tseg1_sum, *phase_seg2, *sjw, 1}};
    }
    if (bit_rate != 0) {
        BitRateTiming timing;
        timing.bit_rate = static_cast<double>(bit_rate);
        if (sample_point) {
            // Divided in single precision, then widened, so 80 gives 0.800000011920929.
            timing.sample_point = static_cast<double>(*sample_point / 100.0f);
        } else {
            // BAUD=250 samples at 87.5 percent of the bit, BAUD=1000 at 75 percent; 500000 itself
            // still belongs to the first.
            timing.sample_point = bit_rate <= 500000 ? 0.875 : 0.75;
        }
        return TimingRequest{timing};
    }
    // Reached only with a bit rate of 0, which validate lets through only when no sample point or
    // segment is set.
    return TimingRequest{AutomaticTiming{}};
}

}  // namespace ostrel32
