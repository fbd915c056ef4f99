// Classic segment mapping, the time-quanta search and the read-back checks, as tables.

#include <gtest/gtest.h>

#include "ostbus/network_system/bit_timing.hpp"

namespace ostbus {
namespace {

TEST(ClassicSegments, MapsBitRateAndSamplePointToSegments) {
    struct Case {
        double bit_rate;
        double sample_point;
        ClassicSegments expected;
    };
    const Case cases[] = {
        {250000, 0.875, {250000, 13, 2, 1, 1, 0}},
        {1000000, 0.75, {1000000, 5, 2, 1, 1, 0}},
        {500000, 0.8, {500000, 12, 3, 1, 1, 0}},   // 16 quanta up to 500 kbit/s
        {800000, 0.8, {800000, 5, 2, 1, 1, 0}},    // 8 above: 6.4 rounds to 6
        {83333.3, 0.8, {83333, 12, 3, 1, 1, 0}},   // the rate is rounded for the driver
        {3e10, 0.5, {2147483647, 3, 4, 1, 1, 0}},  // clamped to the signed 32-bit range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classic_segments(c.bit_rate, c.sample_point), c.expected) << c.bit_rate << " @ " << c.sample_point;
    }
}

TEST(TimeQuantaSearch, FindsTheFirstFittingPrescaler) {
    const TqParams wide{1024, 256, 256, 128, 256, 1024};
    struct Case {
        const char* what;
        double clock;
        BusTiming timing;
        TqParams max;
        std::int32_t max_prescaler;
        std::optional<TqParams> expected;
    };
    const Case cases[] = {
        {"exact 500k on 80 MHz", 80e6, {500000, 0.8, 0, 0}, wide, 1024, TqParams{160, 127, 32, 32, 0, 1}},
        {"phase1 capped, rest in prop", 80e6, {83333.333, 0.8, 0.001, 0}, wide, 1024,
         TqParams{480, 256, 96, 96, 127, 2}},
        {"250k on 16 MHz", 16e6, {250000, 0.875, 0.001, 0}, wide, 1024, TqParams{64, 55, 8, 8, 0, 1}},
        // Only the largest prescaler gives few enough quanta for these limits.
        {"largest prescaler", 16e6, {1000000, 0.75, 0, 0}, TqParams{1024, 2, 1, 1, 1, 4}, 4,
         TqParams{4, 2, 1, 1, 0, 4}},
        {"no prescaler fits", 16e6, {1000000, 0.75, 0, 0}, TqParams{1024, 2, 1, 1, 1, 3}, 3, std::nullopt},
        {"rate the clock misses by more than the tolerance", 16e6, {333333, 0.75, 0, 0}, TqParams{4, 1, 1, 1, 1, 4},
         4, std::nullopt},
        {"zero bit rate", 16e6, {0, 0.75, 0.01, 0}, wide, 1024, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search_time_quanta(c.clock, c.timing, c.max, c.max_prescaler), c.expected) << c.what;
    }
}

TEST(ReadBack, QuantaRatesGetTheSearchToleranceSegmentRatesDoNot) {
    // The search accepts 83333.33 bit/s from an 80 MHz clock; the driver reports whole bits.
    EXPECT_TRUE(quanta_rate_accepted({83333.3, 0.8, 0.001, 0.001}, 83333));
    EXPECT_TRUE(quanta_rate_accepted({83333.3, 0.8, 0, 0}, 83333));  // rounding only
    EXPECT_TRUE(quanta_rate_accepted({250000, 0.8, 0.01, 0}, 252000));
    EXPECT_FALSE(quanta_rate_accepted({250000, 0.8, 0.01, 0}, 253000));
    EXPECT_FALSE(quanta_rate_accepted({250000, 0.8, 0.001, 0}, 500000));
    EXPECT_TRUE(segment_rate_accepted(250000, 250000));
    EXPECT_FALSE(segment_rate_accepted(83333.3, 83333));
}

}  // namespace
}  // namespace ostbus
