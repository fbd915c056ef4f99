// Value types of the CAN network system: text forms, matching rules, frames and events.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "ostbus/bus_config.hpp"
#include "ostbus/can_message.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/driver_status.hpp"
#include "ostbus/events.hpp"

using namespace ostbus;

// Pins down how the value types print, compare, match and convert, mostly by running tables of
// literal inputs and expected results through one loop. The tests share no state, so their order
// does not matter. Table rows fill aggregates by position, so reordering the members of a value
// type changes what a row means.
TEST(DriverStatusText, NamesByValue) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, "obOK"},
        {-1, "obERR_PARAM"},
        {-2, "obERR_NOMSG"},
        {-10, "obERR_INVHANDLE"},
        {-13, "obERR_TXBUFOFL"},
        {-26, "obERR_NOCARD"},
        {-31, "obERR_NO_ACCESS"},
        {-43, "obERR_BUFFER_TOO_SMALL"},
        {-49, "obERR__RESERVED"},
        {1, "DriverStatus(1)"},
        {-50, "DriverStatus(-50)"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_EQ(to_string(DriverStatus(value)), name) << value;
        EXPECT_EQ(fmt::format("{}", DriverStatus(value)), name) << value;
    }
    // Fifty distinct names for 0 down to -49 mean that no two codes share one. The set keeps views
    // after each DriverStatus temporary is gone, so name() must return text that outlives the
    // object.
    std::set<std::string_view> names;
    for (int32_t v = 0; v >= -49; --v) names.insert(DriverStatus(v).name());
    EXPECT_EQ(names.size(), 50u);
    EXPECT_FALSE(names.count(""));
}

TEST(DriverStatusText, ErrorDebugFormEscapesTheMessage) {
    const std::pair<OstbusError, const char*> cases[] = {
        {{-31, "denied"}, R"(OstbusError { status: obERR_NO_ACCESS, message: "denied" })"},
        {{0, ""}, R"(OstbusError { status: obOK, message: "" })"},
        {{-1, "say \"hi\"\\\n\t\x01"}, R"(OstbusError { status: obERR_PARAM, message: "say \"hi\"\\\n\t\u{1}" })"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
    const ost::Error common = to_error(OstbusError{-7, "late"});
    EXPECT_EQ(common.code, -7);
    EXPECT_EQ(common.message, "late");
}

// Names come in ascending bit order, and bits without a name are gathered into one hex number at
// the end: 0x221 is 0x20 + 0x200 + 0x1, and 0x1 is no open flag. With no bit set the text is 0x0,
// not empty.
TEST(FlagText, NamedBitsThenTheRestInHex) {
    const std::pair<uint32_t, const char*> open_cases[] = {
        {0x221, "ACCEPT_VIRTUAL | ACCEPT_LARGE_DLC | 0x1"},
        {0, "0x0"},
        {0x8, "EXCLUSIVE"},
        {0x620, "ACCEPT_VIRTUAL | ACCEPT_LARGE_DLC | CAN_FD"},
        {0x1FF8, "EXCLUSIVE | REQUIRE_EXTENDED | ACCEPT_VIRTUAL | OVERRIDE_EXCLUSIVE | REQUIRE_INIT_ACCESS | "
                 "NO_INIT_ACCESS | ACCEPT_LARGE_DLC | CAN_FD | CAN_FD_NONISO | INTERNAL_L"},
        {0x10000, "0x10000"},
    };
    for (const auto& [bits, text] : open_cases) EXPECT_EQ(flags_text(CanOpenFlags(bits)), text);
    EXPECT_EQ(fmt::format("{}", CanOpenFlags(0x28)), "CanOpenFlags(EXCLUSIVE | ACCEPT_VIRTUAL)");

    const std::pair<uint32_t, const char*> message_cases[] = {
        {0x44, "EXT | TXACK"},
        {0x10000004, "EXT | LOCAL_TXACK"},
        {0x20, "ERROR_FRAME"},
        {0x2000000, "TXNACK"},
        {0x80000001, "RTR | RESERVED_FOR_EXTENDING"},
        {0x08080000, "0x8080000"},
        {0, "0x0"},
    };
    for (const auto& [bits, text] : message_cases) EXPECT_EQ(flags_text(CanMsgFlags(bits)), text);
    // The receive mask keeps exactly the named bits.
    EXPECT_EQ(flags_text(CanMsgFlags(CanMsgFlags::RECEIVED_MASK)).find("0x"), std::string::npos);
    // The named bits add up to 0x9707ffff, so the complement is 0x68f80000 and prints as bare hex.
    // Naming another flag changes this number.
    EXPECT_EQ(flags_text(CanMsgFlags(~CanMsgFlags::RECEIVED_MASK)), "0x68f80000");
}

// An EAN is binary-coded decimal, so its hex digits read as decimal ones. The text keeps the last
// six, padded with zeros, and sets the check digit apart: 0x15 gives 00001-5.
TEST(ChannelIdentityText, EanSerialAndChannel) {
    const std::pair<uint64_t, const char*> eans[] = {
        {0x0002000000012345ull, "01234-5"},
        {0, "virtual"},
        {0x0002312345678901ull, "67890-1"},
        {0x15, "00001-5"},
    };
    for (const auto& [ean, text] : eans) EXPECT_EQ(ean_text(ean), text);
    EXPECT_EQ(to_string(ChannelIdentity{"", 0x0002000000012345ull, 12345, 0}), "01234-5/12345/0");
    EXPECT_EQ(fmt::format("{}", ChannelIdentity{"", 0, 7, 1}), "virtual/7/1");
}

// The first field that differs settles a pair, whatever follows it: {"a", 1, 0, 5} comes before
// {"a", 1, 2, 0} because 0 < 2, although 5 > 0.
TEST(ChannelIdentityOrder, FieldByFieldInDeclarationOrder) {
    const ChannelIdentity ordered[] = {
        {"", 9, 9, 9},
        {"a", 0, 0, 0},
        {"a", 1, 0, 5},
        {"a", 1, 2, 0},
        {"a", 1, 2, 1},
    };
    for (size_t i = 1; i < std::size(ordered); ++i) EXPECT_LT(ordered[i - 1], ordered[i]) << i;
}

TEST(BusTimingText, RateAndSamplePoint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The sample point is rounded to a whole percent, the rate to at most three decimals of k or
    // M. Rounding counts in the choice of unit: 999999.9 gives 1M, not 1000k. A rate that is zero,
    // not finite or subnormal, such as 1e-310, gives a dash.
    const std::pair<BusTiming, const char*> cases[] = {
        {{83333, 0.8}, "80% @ 83.333k"},
        {{125000, 0.875}, "88% @ 125k"},
        {{250000, 0.875}, "88% @ 250k"},
        {{1000000, 0.75}, "75% @ 1M"},
        {{62500, 0.875}, "88% @ 62.5k"},
        {{33330, 0.875}, "88% @ 33.33k"},
        {{1250000, 0.8}, "80% @ 1.25M"},
        {{2000000, 0.7}, "70% @ 2M"},
        {{999999.9, 0.8}, "80% @ 1M"},
        {{0, 0.8}, "-"},
        {{nan, 0.8}, "-"},
        {{inf, 0.8}, "-"},
        {{1e-310, 0.8}, "-"},
    };
    for (const auto& [timing, text] : cases) EXPECT_EQ(to_string(timing), text) << timing.bit_rate;
}

// A settings name goes in front with a colon, and without a name the colon goes too. The third
// member stays out of the text even when true.
TEST(BusConfigText, ClassicFdAndNamedSettings) {
    const BusTiming nominal{250000, 0.875};
    const BusTiming data{2000000, 0.75};
    EXPECT_EQ(to_string(BusConfig::classic(nominal)), "CC 88% @ 250k");
    EXPECT_EQ(to_string(BusConfig::fd(nominal, data)), "FD nominal 88% @ 250k, data 75% @ 2M");
    EXPECT_EQ(to_string(BusSettings{BusConfig::classic(nominal), "J1939", true}), "J1939: CC 88% @ 250k");
    EXPECT_EQ(fmt::format("{}", BusSettings{BusConfig::classic(nominal), std::nullopt, false}), "CC 88% @ 250k");
}

// Tolerances are absolute differences: 250000.001 is within 0.001 bit/s of the rate in force,
// 250000.01 is not. The second row asks with zero tolerances and still matches, which it could not
// if its own counted.
TEST(BusConfigMatching, WithinTheTolerancesOfTheConfigInForce) {
    const BusTiming in_force{250000, 0.875, 0.001, 0.001};
    struct Case {
        BusConfig requested;
        bool matches;
    };
    const Case cases[] = {
        {BusConfig::classic({250000, 0.875, 0.5, 0.5}), true},  // the requested tolerances do not count
        {BusConfig::classic({250000.001, 0.8755, 0, 0}), true},
        {BusConfig::classic({500000, 0.875}), false},
        {BusConfig::classic({250000, 0.8}), false},
        {BusConfig::classic({250000.01, 0.875}), false},
        {BusConfig::fd({250000, 0.875}, {2000000, 0.75}), false},
    };
    const BusConfig classic = BusConfig::classic(in_force);
    for (const Case& c : cases) EXPECT_EQ(classic.matches(c.requested), c.matches) << to_string(c.requested);

    // The data phase is held to its own tolerances, 1 bit/s and 0.01. A difference equal to the
    // tolerance still matches: 2000001 passes, 2000002 does not.
    const BusConfig fd = BusConfig::fd(in_force, {2000000, 0.75, 1, 0.01});
    EXPECT_TRUE(fd.matches(BusConfig::fd({250000, 0.875}, {2000001, 0.755})));
    EXPECT_FALSE(fd.matches(BusConfig::fd({250000, 0.875}, {2000002, 0.75})));
    EXPECT_FALSE(fd.matches(BusConfig::classic({250000, 0.875})));
}

TEST(BusParamLimitsValues, DefaultsWhenTheDriverRefuses) {
    const BusParamLimits d = BusParamLimits::defaults();
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.arbitration_min, (TqParams{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(d.data_min, (TqParams{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(d.arbitration_max, (TqParams{1024, 256, 256, 128, 256, 1024}));
    EXPECT_EQ(d.data_max, (TqParams{1024, 256, 256, 128, 256, 1024}));
    // Distinct numbers reveal a mixed-up group or member: 12 is the sixth member of the second
    // group, the prescaler of arbitration_max.
    obBusParamLimits raw{3, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {}, {}};
    const BusParamLimits read = BusParamLimits::from_driver(raw);
    EXPECT_EQ(read.version, 3);
    EXPECT_EQ(read.arbitration_max.prescaler, 12);
    EXPECT_EQ(TqParams::from_driver(read.arbitration_min.to_driver()), read.arbitration_min);
}

// Without FDF a length code above 8 still asks for 8 bytes, so 8 bytes satisfy 15 but 7 fail for
// 12. With FDF the code is the byte count itself. Surplus bytes are accepted; missing ones give
// -1, obERR_PARAM.
TEST(CanMessageData, WrittenFrameMustCarryTheBytesItsLengthCodeAsks) {
    struct Case {
        size_t bytes;
        uint8_t dlc;
        uint32_t flags;
        int32_t status;
    };
    const Case cases[] = {
        {0, 0, 0, 0},   {3, 3, 0, 0},   {8, 3, 0, 0},   {2, 3, 0, -1},
        {8, 15, 0, 0},  {7, 12, 0, -1}, {12, 12, CanMsgFlags::FDF, 0},
        {8, 12, CanMsgFlags::FDF, -1},  {64, 64, CanMsgFlags::FDF, 0},
    };
    for (const Case& c : cases) {
        CanMessage m{0x100, std::vector<uint8_t>(c.bytes, 0xAA), c.dlc, CanMsgFlags(c.flags), 0};
        EXPECT_EQ(check_writable(m).value, c.status) << c.bytes << " bytes, dlc " << int(c.dlc);
    }
}

TEST(CanMessageData, ReceivedFrameKeepsAtMostItsPayloadAndTheNamedFlags) {
    uint8_t buffer[64];
    for (int i = 0; i < 64; ++i) buffer[i] = static_cast<uint8_t>(i);
    // FDF is left out because with it a length of 12 would mean 12 bytes. As a classic frame it
    // keeps 8 bytes while dlc stays 12.
    const CanMessage classic = received_frame(0x18FEF100, buffer, 12, 0xFFFFFFFF & ~CanMsgFlags::FDF, 77);
    EXPECT_EQ(classic.data.size(), 8u);
    EXPECT_EQ(classic.dlc, 12);
    EXPECT_EQ(classic.flag.bits, CanMsgFlags::RECEIVED_MASK & ~CanMsgFlags::FDF);
    EXPECT_EQ(classic.timestamp, 77u);
    const CanMessage fd = received_frame(1, buffer, 64, CanMsgFlags::FDF, 0);
    EXPECT_EQ(fd.data.size(), 64u);
    EXPECT_EQ(fd.data.back(), 63);
    EXPECT_EQ(received_frame(1, buffer, 3, 0, 0).data, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(debug_string(CanMessage{418383614, {1, 2}, 2, CanMsgFlags(0x44), 5}),
              "CanMessage { id: 418383614, data: [1, 2], dlc: 2, flag: CanMsgFlags(EXT | TXACK), timestamp: 5 }");
}

// A raw stamp gets the upper half that puts it nearest to the stamps before it: 0xFFFFFFFE lies
// 0x11 behind 0x0F, so it belongs to the earlier lap. The row 0x70000000 is needed on the way to
// 0xE0000000, as a direct jump would exceed half the 32-bit range and be ambiguous.
TEST(TimestampWidening, KeepsRisingAcrossTheWrapOfTheDriverClock) {
    TimestampExtender ext;
    const std::pair<uint32_t, uint64_t> steps[] = {
        {0xFFFFFF00u, 0xFFFFFF00ull},
        {0xFFFFFFF0u, 0xFFFFFFF0ull},
        {0x00000010u, 0x100000010ull},
        {0x00000010u, 0x100000010ull},
        {0x0000000Fu, 0x10000000Full},  // slightly out of order: no wrap
        {0xFFFFFFFEu, 0x0FFFFFFFEull},  // stamped before the wrap, read after it
        {0x70000000u, 0x170000000ull},
        {0xE0000000u, 0x1E0000000ull},
        {0x00000001u, 0x200000001ull},
    };
    for (const auto& [raw, wide] : steps) EXPECT_EQ(ext.extend(raw), wide) << raw;
}

TEST(DeviceEvents, EqualityComparesKindsAndFramesWithoutTimeStamps) {
    const CanMessage a{1, {1}, 1, CanMsgFlags(4), 100};
    CanMessage a_later = a;
    a_later.timestamp = 999;
    CanMessage other_data = a;
    other_data.data = {2};
    CanMessage other_flags = a;
    other_flags.flag = CanMsgFlags(0x44);

    EXPECT_EQ(CanDeviceEvent::frames({a}), CanDeviceEvent::frames({a_later}));
    EXPECT_NE(CanDeviceEvent::frames({a}), CanDeviceEvent::frames({other_data}));
    EXPECT_NE(CanDeviceEvent::frames({a}), CanDeviceEvent::frames({other_flags}));
    EXPECT_NE(CanDeviceEvent::frames({a}), CanDeviceEvent::frames({a, a}));
    EXPECT_EQ(CanDeviceEvent(EventKind::Up), CanDeviceEvent(EventKind::Up));
    EXPECT_NE(CanDeviceEvent(EventKind::Up), CanDeviceEvent(EventKind::Down));
    // The kind alone does not settle equality: a Payload event without frames differs from one
    // that carries a frame.
    EXPECT_NE(CanDeviceEvent(EventKind::Payload), CanDeviceEvent::frames({a}));
    EXPECT_TRUE(CanDeviceEvent(EventKind::Busy).frames().empty());

    const DeviceEvent bus = DeviceEvent::payload(BusConfig::classic({250000, 0.875}));
    EXPECT_EQ(bus.kind(), EventKind::Payload);
    ASSERT_TRUE(bus.config());
    EXPECT_EQ(bus.config()->nominal.bit_rate, 250000);
    // Unlike frames, the configuration takes no part in equality, so code that looks for a changed
    // setting must compare config() itself.
    EXPECT_EQ(bus, DeviceEvent(EventKind::Payload));
    EXPECT_EQ(make_event<BusEvent>(EventKind::Timer).kind(), EventKind::Timer);
}
