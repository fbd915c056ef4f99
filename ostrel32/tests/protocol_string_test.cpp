/*
 * Checks how protocol strings become a ProtocolSpec and how a spec becomes a bus timing request.
 * Two tables feed parse_protocol_string, one with strings it must refuse and the exact message
 * expected, one with strings it must accept and the full spec expected. A third table goes one
 * step further and calls bus_timing on the parsed spec. The last test skips the parser and fills
 * in specs by hand, so validate and bus_timing are exercised on values that no string produced.
 * Rows share no state, so they can be added or moved freely.
 */
#include "connect/protocol_string.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ostrel32 {
namespace {

// Strings that the grammar or the consistency rules refuse, with the message that wins.
struct RefusedCase {
    // The whole string as a caller would pass it, protocol name included.
    const char* text;
    // Compared for equality, so rewording a message in the parser breaks every row that expects
    // it.
    const char* message;
};

// Many rows break two rules at once, and the expected message shows which is checked first.
// "CAN:FOO=" has an unknown key and no value, and the empty value wins. A number is first read,
// then judged: 4294967295 fits 32 bits and is "Unsupported", while 4294967296 does not fit and is
// "Invalid". Checks across keys come after all parameters are read: SAMPLELOCATION=40 with
// BAUD=AUTO reports the sample point, but with 80 and an SJW the same AUTO reports the baud rate.
const RefusedCase refused[] = {
    // The name, checked before any parameter; upper-cased but never trimmed.
    {"", "Unsupported protocol"},
    {" CAN", "Unsupported protocol"},
    {"CAN ", "Unsupported protocol"},
    {"CANX", "Unsupported protocol"},
    {"J1708", "Unsupported protocol"},
    {"ISO15765:BAUD=bad", "Unsupported protocol"},
    // Parameter syntax.
    {"CAN:", "Empty parameter string after colon"},
    {"CAN:BAUD=500,", "Invalid parameter format"},
    {"CAN:,BAUD=500", "Invalid parameter format"},
    {"CAN:BAUD=500,,SJW=1", "Invalid parameter format"},
    {"CAN:BAUD", "Invalid parameter format"},
    {"CAN:FOO=", "Empty parameter value"},
    {"CAN:FOO=  \t", "Empty parameter value"},
    {"CAN:=", "Empty parameter value"},
    {"CAN:=500", "Unknown parameter key"},
    {"CAN:FOO=1", "Unknown parameter key"},
    {"CAN:BAUDRATE=500", "Unknown parameter key"},
    // Parameters are handled in order: the first bad one decides.
    {"CAN:FOO=1,BAUD=999", "Unknown parameter key"},
    {"CAN:BAUD=999,FOO=1", "Unsupported baud rate"},
    {"CAN:BAUD=500,BAUD", "Invalid parameter format"},
    // BAUD values.
    {"CAN:BAUD=999", "Unsupported baud rate"},
    {"CAN:BAUD=0", "Unsupported baud rate"},
    {"CAN:BAUD=1000001", "Unsupported baud rate"},
    {"CAN:BAUD=4294967295", "Unsupported baud rate"},
    {"CAN:BAUD=4294967296", "Invalid baud rate"},
    {"CAN:BAUD=-250", "Invalid baud rate"},
    {"CAN:BAUD=250k", "Invalid baud rate"},
    {"CAN:BAUD=+", "Invalid baud rate"},
    {"CAN:BAUD=++250", "Invalid baud rate"},
    {"CAN:BAUD=2 50", "Invalid baud rate"},
    {"CAN:BAUD=AUTOMATIC", "Invalid baud rate"},
    // Values of the other keys.
    {"CAN:SAMPLELOCATION=abc", "Invalid sample point"},
    {"CAN:SAMPLELOCATION=80%", "Invalid sample point"},
    {"CAN:SAMPLELOCATION=8e", "Invalid sample point"},
    {"CAN:SAMPLELOCATION=0x50", "Invalid sample point"},
    {"CAN:SAMPLELOCATION=.", "Invalid sample point"},
    {"CAN:SJW=256", "Invalid SJW"},
    {"CAN:SJW=-1", "Invalid SJW"},
    {"CAN:PROP_SEG=1.5", "Invalid PROP_SEG"},
    {"CAN:PHASE_SEG1=x", "Invalid PHASE_SEG1"},
    {"CAN:PHASE_SEG2=300", "Invalid PHASE_SEG2"},
    {"CAN:TSEG1=a", "Invalid TSEG1"},
    {"CAN:TSEG2=-2", "Invalid TSEG2"},
    {"CAN:SAMPLETIMES=2", "SampleTimes must be 1 or 3"},
    {"CAN:SAMPLETIMES=+1", "SampleTimes must be 1 or 3"},
    {"CAN:IDSIZE=12", "Invalid ID size, must be 11, 29 or B"},
    {"CAN:IDSIZE=BB", "Invalid ID size, must be 11, 29 or B"},
    {"CAN:CHANNEL=-1", "Invalid channel"},
    {"CAN:CHANNEL=4294967296", "Invalid channel"},
    // Sample-point form.
    {"CAN:SAMPLELOCATION=80", "SJW missing"},
    {"CAN:SAMPLELOCATION=49.9,SJW=1", "Invalid SampleLocation"},
    {"CAN:SAMPLELOCATION=95.1,SJW=1", "Invalid SampleLocation"},
    {"CAN:SAMPLELOCATION=nan,SJW=1", "Invalid SampleLocation"},
    {"CAN:SAMPLELOCATION=inf,SJW=1", "Invalid SampleLocation"},
    {"CAN:SAMPLELOCATION=1e60,SJW=1", "Invalid SampleLocation"},
    {"CAN:SAMPLELOCATION=40,BAUD=AUTO", "Invalid SampleLocation"},
    {"CAN:BAUD=AUTO,SAMPLELOCATION=80,SJW=1", "Invalid baud rate"},
    {"CAN:SAMPLELOCATION=80,SJW=0", "Invalid SJW"},
    {"CAN:SAMPLELOCATION=80,SJW=5", "Invalid SJW"},
    // Propagation-segment form.
    {"CAN:PHASE_SEG1=4", "PROP_SEG missing"},
    {"CAN:BAUD=AUTO,PHASE_SEG1=4", "Invalid baud rate"},
    {"CAN:PROP_SEG=9,PHASE_SEG1=1,PHASE_SEG2=1,SJW=1", "Invalid PROP_SEG"},
    {"CAN:PROP_SEG=0", "Invalid PROP_SEG"},
    {"CAN:PROP_SEG=1", "PHASE_SEG1 missing"},
    {"CAN:PROP_SEG=1,PHASE_SEG1=9", "Invalid PHASE_SEG1"},
    {"CAN:PROP_SEG=1,PHASE_SEG1=1", "PHASE_SEG2 missing"},
    {"CAN:PROP_SEG=1,PHASE_SEG1=1,PHASE_SEG2=0", "Invalid PHASE_SEG2"},
    {"CAN:PROP_SEG=1,PHASE_SEG1=1,PHASE_SEG2=1", "SJW missing"},
    {"CAN:PROP_SEG=1,PHASE_SEG1=1,PHASE_SEG2=1,SJW=5", "Invalid SJW"},
    // TSEG form.
    {"CAN:TSEG2=2", "TSEG1 missing"},
    {"CAN:BAUD=AUTO,TSEG1=13", "Invalid baud rate"},
    {"CAN:TSEG1=1,TSEG2=2", "Invalid TSEG1"},
    {"CAN:TSEG1=16,TSEG2=2", "Invalid TSEG1"},
    {"CAN:TSEG1=13", "TSEG2 missing"},
    {"CAN:TSEG1=13,TSEG2=8", "Invalid TSEG2"},
    {"CAN:TSEG1=13,TSEG2=2,SJW=1", "SampleTimes missing"},
    {"CAN:TSEG1=13,TSEG2=2,SAMPLETIMES=3", "SJW missing"},
    // No timing keys: the keys that need one are unexpected, in this order.
    {"CAN:SJW=1", "Unexpected SJW"},
    {"CAN:SJW=1,SAMPLETIMES=1,IDSIZE=11", "Unexpected SJW"},
    {"CAN:SAMPLETIMES=1,IDSIZE=11", "Unexpected SampleTimes"},
    {"CAN:IDSIZE=29", "Unexpected IDSize"},
    {"CAN:BAUD=500,IDSIZE=11", "Unexpected IDSize"},
    // J1939 with 11-bit identifiers.
    {"J1939:SAMPLELOCATION=75,SJW=1,IDSIZE=11", "J1939 does not support 11-bit identifiers"},
    {"J1939:TSEG1=13,TSEG2=2,SJW=1,SAMPLETIMES=1,IDSIZE=11",
     "J1939 does not support 11-bit identifiers"},
};

// A wrong message or code lets the loop go on to the next row, but a string that is accepted ends
// the test there, because there is then no error to inspect.
TEST(ProtocolString, RefusedStringsGiveTheFirstRuleThatApplies) {
    for (const auto& c : refused) {
        // Adds the row's string to any failure reported in this pass, since the line number is the
        // same for every row.
        SCOPED_TRACE(c.text);
        const auto parsed = parse_protocol_string(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.message);
        // Syntax, range and consistency failures all carry the same code, so the message is what
        // tells them apart.
        EXPECT_EQ(parsed.error().code, invalid_protocol_code);
    }
}

// Starts from a default spec, so a row names just the fields its string should change. As the
// whole spec is compared, the row also checks that the other fields kept their defaults.
ProtocolSpec spec_with(const std::function<void(ProtocolSpec&)>& change) {
    ProtocolSpec spec;
    change(spec);
    return spec;
}

// The expected spec is complete, not a list of differences, so a field the parser sets by mistake
// fails the row as well.
struct AcceptedCase {
    const char* text;
    ProtocolSpec expected;
};

// BAUD is read in two scales: up to 1000 it counts thousands, so 1000 gives 1000000, while 1001 is
// taken as it stands and gives 1001. AUTO is stored as 0, which cannot be confused with a typed
// rate because BAUD=0 is refused. A repeated key replaces the earlier value, so 250 followed by
// 500 leaves 500000.
TEST(ProtocolString, AcceptedStringsGiveTheirFields) {
    const AcceptedCase cases[] = {
        {"CAN", spec_with([](ProtocolSpec&) {})},
        {"can", spec_with([](ProtocolSpec&) {})},
        {"J1939", spec_with([](ProtocolSpec& s) { s.is_can = false; })},
        {"j1939:Baud=500", spec_with([](ProtocolSpec& s) {
             s.is_can = false;
             // 500 * 1000; the key matched although it was written "Baud".
             s.bit_rate = 500000;
         })},
        {"CAN:baud = 500", spec_with([](ProtocolSpec& s) { s.bit_rate = 500000; })},
        {"CAN:\tbAuD\t=\t125 ", spec_with([](ProtocolSpec& s) { s.bit_rate = 125000; })},
        {"CAN:BAUD=auto", spec_with([](ProtocolSpec& s) { s.bit_rate = 0; })},
        {"CAN:BAUD=+250", spec_with([](ProtocolSpec& s) { s.bit_rate = 250000; })},
        {"CAN:BAUD=1000", spec_with([](ProtocolSpec& s) { s.bit_rate = 1000000; })},
        {"CAN:BAUD=1001", spec_with([](ProtocolSpec& s) { s.bit_rate = 1001; })},
        {"CAN:BAUD=1000000", spec_with([](ProtocolSpec& s) { s.bit_rate = 1000000; })},
        {"CAN:BAUD=0500", spec_with([](ProtocolSpec& s) { s.bit_rate = 500000; })},
        {"CAN:BAUD=250,BAUD=500", spec_with([](ProtocolSpec& s) { s.bit_rate = 500000; })},
        {"J1939:CHANNEL=0", spec_with([](ProtocolSpec& s) {
             s.is_can = false;
             s.channel = 0;
         })},
        {"CAN:CHANNEL=+4294967295",
         spec_with([](ProtocolSpec& s) { s.channel = std::numeric_limits<std::uint32_t>::max(); })},
        {"CAN:IDSIZE=b", spec_with([](ProtocolSpec&) {})},
        {"CAN:SAMPLELOCATION=50,SJW=1", spec_with([](ProtocolSpec& s) {
             // The lowest accepted sample point, kept as a percentage; 49.9 is refused. SJW=1 is
             // likewise the lowest this form takes.
             s.sample_point = 50.0f;
             s.sjw = 1;
         })},
        {"CAN:SAMPLELOCATION=+95,SJW=4", spec_with([](ProtocolSpec& s) {
             // The upper ends: 95.1 and SJW=5 are refused. A leading plus is accepted here, unlike
             // in SAMPLETIMES, where "+1" is an error.
             s.sample_point = 95.0f;
             s.sjw = 4;
         })},
        {"CAN:BAUD=250,SAMPLELOCATION=75,SJW=2,IDSIZE=29", spec_with([](ProtocolSpec& s) {
             s.sample_point = 75.0f;
             s.sjw = 2;
             s.id_size = 29;
         })},
        {"CAN:SAMPLELOCATION=7.5e1,SJW=2,IDSIZE=11,IDSIZE=B", spec_with([](ProtocolSpec& s) {
             // 7.5e1 is 75. No id_size is set because the later IDSIZE=B undoes the 11 before it
             // and returns the field to its default.
             s.sample_point = 75.0f;
             s.sjw = 2;
         })},
        // The sample-point form does not look at the segment keys.
        {"CAN:SAMPLELOCATION=80,SJW=1,PROP_SEG=99,TSEG1=0", spec_with([](ProtocolSpec& s) {
             s.sample_point = 80.0f;
             s.sjw = 1;
             // Both segment values would be refused in their own forms, yet they are stored as
             // given, so a spec that parsed may still hold out-of-range segments.
             s.prop_seg = 99;
             s.tseg1 = 0;
         })},
        {"CAN:TSEG1=15,TSEG2=0,SJW=1,SAMPLETIMES=1", spec_with([](ProtocolSpec& s) {
             // 15 is the largest TSEG1, as 16 is refused. TSEG2 may be 0, whereas PHASE_SEG2 may
             // not.
             s.tseg1 = 15;
             s.tseg2 = 0;
             s.sjw = 1;
             s.sample_times = 1;
         })},
        {"J1939:PROP_SEG=8,PHASE_SEG1=8,PHASE_SEG2=8,SJW=4,IDSIZE=29",
         spec_with([](ProtocolSpec& s) {
             s.is_can = false;
             // Each segment at its limit of 8 and SJW at 4. This form needs no SAMPLETIMES.
             s.prop_seg = 8;
             s.phase_seg1 = 8;
             s.phase_seg2 = 8;
             s.sjw = 4;
             // J1939 takes 29 here; the same key with 11 is refused.
             s.id_size = 29;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_protocol_string(c.text);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        // Compares all fields in one go; a failure gives the string through the trace but not the
        // field that differs.
        EXPECT_TRUE(*parsed == c.expected);
    }
}

struct TimingCase {
    const char* text;
    // Holds one kind of timing with its values, so a row fails when the wrong kind is chosen as
    // well as when a number is off.
    TimingRequest expected;
};

// Complete segments win over a sample point, and PROP_SEG + PHASE_SEG1 becomes tseg1: 8 + 7 = 15,
// with one sample when SAMPLETIMES is absent. Without a sample point the default is 0.875 up to
// 500000 and 0.75 above it, hence the rows at 500000 and 500001. The expected 80 percent is
// divided as float and then widened, because that result differs slightly from the double 0.8 and
// the comparison is exact.
TEST(ProtocolString, BusTimingChoosesSegmentsThenBitRateThenAutomatic) {
    const TimingCase cases[] = {
        // Without BAUD the rate is 250000 at 0.875; 500000 is never chosen by default.
        {"CAN", BitRateTiming{250000.0, 0.875}},
        {"J1939:BAUD=500", BitRateTiming{500000.0, 0.875}},
        {"CAN:BAUD=500001", BitRateTiming{500001.0, 0.75}},
        {"CAN:BAUD=1000", BitRateTiming{1000000.0, 0.75}},
        {"CAN:BAUD=AUTO", AutomaticTiming{}},
        {"CAN:SAMPLELOCATION=80,SJW=1",
         BitRateTiming{250000.0, static_cast<double>(80.0f / 100.0f)}},
        {"CAN:BAUD=1000,SAMPLELOCATION=87.5,SJW=1",
         BitRateTiming{1000000.0, static_cast<double>(87.5f / 100.0f)}},
        {"CAN:TSEG1=13,TSEG2=2,SJW=1,SAMPLETIMES=3", SegmentTiming{250000, 13, 2, 1, 3}},
        {"CAN:BAUD=500,PROP_SEG=8,PHASE_SEG1=7,PHASE_SEG2=3,SJW=2",
         SegmentTiming{500000, 15, 3, 2, 1}},
        // Validated as the sample-point form, but complete segments are still chosen.
        {"CAN:SAMPLELOCATION=75,SJW=1,TSEG1=40,TSEG2=9,SAMPLETIMES=3",
         SegmentTiming{250000, 40, 9, 1, 3}},
        // Incomplete segment keys beside a sample point leave the bit-rate form.
        {"CAN:SAMPLELOCATION=75,SJW=1,PROP_SEG=3", BitRateTiming{250000.0, 0.75}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_protocol_string(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        const auto timing = parsed->bus_timing();
        ASSERT_TRUE(timing.has_value()) << timing.error().message;
        // The index is the position of the chosen alternative, which shows whether the kind or
        // just a value was wrong.
        EXPECT_TRUE(*timing == c.expected) << "kind " << timing->index();
        // The rows give no tolerances, so these are checked separately, for the bit-rate kind
        // alone.
        if (const auto* bit_rate = std::get_if<BitRateTiming>(&*timing)) {
            EXPECT_EQ(bit_rate->bit_rate_tolerance, 0.001);
            EXPECT_EQ(bit_rate->sample_point_tolerance, 0.001);
        }
    }
}

TEST(ProtocolString, BusTimingAndValidateApplyTheRulesToAnySpec) {
    // Specs built in code are held to the same rules as parsed ones.
    ProtocolSpec spec;
    // Set directly, the rate is not scaled by a thousand. 999 is one below the smallest rate
    // accepted here, and the sample point and SJW are valid, so the rate is the one thing left to
    // refuse.
    spec.bit_rate = 999;
    spec.sample_point = 75.0f;
    spec.sjw = 1;
    ASSERT_FALSE(spec.validate().has_value());
    EXPECT_EQ(spec.validate().error().message, "Invalid baud rate");
    // bus_timing applies the same rules before it builds anything, so it returns the error
    // validate gave.
    const auto timing = spec.bus_timing();
    ASSERT_FALSE(timing.has_value());
    EXPECT_EQ(timing.error().message, "Invalid baud rate");
    EXPECT_EQ(timing.error().code, invalid_protocol_code);

    // One step up passes with nothing else changed. It also clears the rate error, which would
    // otherwise hide the identifier rule tested next.
    spec.bit_rate = 1000;
    EXPECT_TRUE(spec.validate().has_value());
    spec.is_can = false;
    spec.id_size = 11;
    EXPECT_EQ(spec.bus_timing().error().message, "J1939 does not support 11-bit identifiers");

    // The segment sum is kept to 8 bits.
    ProtocolSpec wide;
    // 8 + 8 gives a tseg1 of 16, more than the TSEG1 key itself allows: the limits apply to each
    // part, not to their sum.
    wide.prop_seg = 8;
    wide.phase_seg1 = 8;
    wide.phase_seg2 = 1;
    wide.sjw = 1;
    const auto segments = wide.bus_timing();
    ASSERT_TRUE(segments.has_value());
    // std::get throws if another kind was chosen, so this also checks that segments were used.
    EXPECT_EQ(std::get<SegmentTiming>(*segments).tseg1, 16);
}

}  // namespace
}  // namespace ostrel32
