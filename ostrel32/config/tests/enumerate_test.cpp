// The EAN text, grouping and flattening of channels, and the enumeration of the driver's
// channels on the simulated hardware.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "config/enumerate.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "ostbus32/obsim.h"

namespace ostrel32::config {
namespace {

// The value carries one decimal digit per four-bit nibble, so 0x2000000123455 reads as the digits
// 2000000123455 and is cut 2-5-5-1 into 20-00000-12345-5. Short values are padded with zeros on
// the left. The last digit is not checked against the others: 29-99999-99999-9 passes although the
// EAN checksum of its first twelve digits is 1.
TEST(EanText, FormatsThirteenDigitsOrRefuses) {
    struct Case {
        std::uint64_t ean;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {0x2000000123455, "20-00000-12345-5"},
        {0x2330430008237, "23-30430-00823-7"},
        {0x2000000000123, "20-00000-00012-3"},
        {0, "00-00000-00000-0"},
        {0x2999999999999, "29-99999-99999-9"},
        {0x12345678901234, std::nullopt},    // fourteen digits: the file holds thirteen
        {0x10000000000000, std::nullopt},
        {0x20000000123a5, std::nullopt},     // a nibble that is no decimal digit
        {0xf, std::nullopt},
        {0xffffffffffffffff, std::nullopt},
    };
    for (const Case& c : cases) {
        // Streamed in hex so that a failing case shows the EAN as it is written in the table.
        EXPECT_EQ(ean_text(c.ean), c.text) << std::hex << c.ean;
    }
}

// A Device for a single channel: `number` is set and the last field, the channel count, stays
// empty. `grouped` fills the same two fields the other way round, so the two forms never compare
// equal.
Device channel(std::string name, std::optional<std::string> ean, std::optional<std::uint64_t> serial,
               std::optional<std::uint32_t> number) {
    return Device{std::move(name), std::move(ean), serial, number, std::nullopt};
}

Device grouped(std::string name, std::optional<std::string> ean, std::optional<std::uint64_t> serial,
               std::uint32_t count) {
    return Device{std::move(name), std::move(ean), serial, std::nullopt, count};
}

// The key is name, then EAN, then serial, and the output follows that order whatever the input
// order. Serials compare as numbers (9 before 10) but EANs as text ("10" before "9"). Name bytes
// must compare as unsigned, or 0xC3 would sort before "A". The count is the number of records that
// have a channel number, not the highest number plus one: Y with only channel 3 gives 1.
TEST(GroupChannels, OneDevicePerInterfaceInKeyOrder) {
    struct Case {
        const char* what;
        std::vector<Device> channels;
        std::vector<Device> devices;
    };
    const Case cases[] = {
        {"two channels of one interface",
         {channel("Duo", "20-00000-12345-5", 7, 0), channel("Duo", "20-00000-12345-5", 7, 1)},
         {grouped("Duo", "20-00000-12345-5", 7, 2)}},
        {"same model apart by serial, numerically ordered",
         {channel("Duo", "20-00000-12345-5", 10, 0), channel("Duo", "20-00000-12345-5", 9, 0),
          channel("Duo", "20-00000-12345-5", 10, 1)},
         {grouped("Duo", "20-00000-12345-5", 9, 1), grouped("Duo", "20-00000-12345-5", 10, 2)}},
        {"names byte by byte, a prefix first, upper case before lower case, non-ASCII last",
         {channel("b", "1", 1, 0), channel("\xC3\xA9", "1", 1, 0), channel("Ab", "1", 1, 0),
          channel("A", "1", 1, 0), channel("a", "1", 1, 0)},
         {grouped("A", "1", 1, 1), grouped("Ab", "1", 1, 1), grouped("a", "1", 1, 1), grouped("b", "1", 1, 1),
          grouped("\xC3\xA9", "1", 1, 1)}},
        {"absent EAN and serial before present ones, EANs as text",
         {channel("X", "9", 1, 0), channel("X", "10", 1, 0), channel("X", std::nullopt, 1, 0),
          channel("X", "9", std::nullopt, 0)},
         {grouped("X", std::nullopt, 1, 1), grouped("X", "10", 1, 1), grouped("X", "9", std::nullopt, 1),
          grouped("X", "9", 1, 1)}},
        {"records without a channel are dropped",
         {channel("X", "1", 1, std::nullopt), channel("Y", "1", 1, 3)},
         {grouped("Y", "1", 1, 1)}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(group_channels(c.channels), c.devices) << c.what;
    }
}

// Only the name changes; the input order and the zero-based `number` are kept. A record without a
// number is named Channel 1 and its number stays empty. The addition has to be wider than 32 bits:
// 0xFFFFFFFF + 1 must give 4294967296, where a 32-bit sum would wrap to 0.
TEST(FlattenChannels, NamesEachChannelCountingFromOne) {
    const std::vector<Device> flat = flatten_channels({channel("Duo", "20-00000-12345-5", 7, 1),
                                                       channel("Duo", "20-00000-12345-5", 7, 0),
                                                       channel("Odd", std::nullopt, std::nullopt, std::nullopt),
                                                       channel("Max", "1", 1, 0xFFFFFFFF)});
    const std::vector<Device> expected = {channel("Duo Channel 2", "20-00000-12345-5", 7, 1),
                                          channel("Duo Channel 1", "20-00000-12345-5", 7, 0),
                                          channel("Odd Channel 1", std::nullopt, std::nullopt, std::nullopt),
                                          channel("Max Channel 4294967296", "1", 1, 0xFFFFFFFF)};
    EXPECT_EQ(flat, expected);
}

class Enumerate : public ::testing::Test {
protected:
    // Each test starts from the default hardware, even if the one before loaded its own. A failed
    // reset leaves SetUp at once, and the test body is then skipped.
    void SetUp() override {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        ostbus::NetworkSystem::instance();
    }
    // Needed even where a test clears its own injections, because a failing ASSERT returns before
    // reaching that call.
    void TearDown() override { obsim_clear_injections(); }
};

// The flag decides whether virtual channels are listed. Channel numbers restart at 0 on each
// interface, and names carry no channel suffix at this stage. The virtual interface has an EAN and
// serial of zero, which count as present values, not as empty ones.
TEST_F(Enumerate, ListsEveryChannelOfTheDefaultHardware) {
    auto all = enumerate_channels(true);
    ASSERT_TRUE(all) << all.error().message;
    const std::vector<Device> expected = {
        channel("Simulated CAN interface", "20-00000-01234-5", 12345, 0),
        channel("Simulated CAN interface", "20-00000-01234-5", 12345, 1),
        channel("Virtual CAN interface", "00-00000-00000-0", 0, 0),
        channel("Virtual CAN interface", "00-00000-00000-0", 0, 1),
    };
    EXPECT_EQ(*all, expected);

    auto real = enumerate_channels(false);
    ASSERT_TRUE(real) << real.error().message;
    // The virtual channels come last in the full list, so its first two entries are what must
    // remain.
    EXPECT_EQ(*real, std::vector<Device>(expected.begin(), expected.begin() + 2));
}

// One failed query turns the whole result into an error, with no partial list. The channel in the
// message is the index across all interfaces: with two channels on each, index 3 is the second
// channel of B, whose number on its own card would be 1.
TEST_F(Enumerate, StopsAtTheFirstFailingQuery) {
    ASSERT_EQ(obsim_reset(R"({"interfaces": [{"description": "A", "ean": 1, "serial": 1, "channels": 2},
                                             {"description": "B", "ean": 2, "serial": 2, "channels": 2}]})"),
              0);
    struct Case {
        std::int32_t item;
        std::int32_t channel;
        const char* message;
    };
    const Case cases[] = {
        {obCHANNELDATA_CARD_SERIAL_NO, 2, "Failed to get serial number for channel 2: A hardware error has occurred"},
        {obCHANNELDATA_CARD_UPC_NO, 1, "Failed to get EAN for channel 1: A hardware error has occurred"},
        {obCHANNELDATA_CHAN_NO_ON_CARD, 3, "Failed to get channel number for channel 3: A hardware error has occurred"},
        {obCHANNELDATA_DEVDESCR_ASCII, 0,
         "Failed to get device description for channel 0: A hardware error has occurred"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(obsim_inject(OBSIM_GET_CHANNEL_DATA, c.channel, c.item, obERR_HARDWARE, 1), 0);
        auto result = enumerate_channels(true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        // Cleared before the next case so that each one meets only its own error.
        obsim_clear_injections();
    }

    // Without a channel count there is no channel to name, so this message has none.
    ASSERT_EQ(obsim_inject(OBSIM_ENUM_HARDWARE_EX, -1, -1, obERR_DRIVERFAILED, 1), 0);
    auto result = enumerate_channels(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to get number of channels: The device driver reported an error");
}

// JSON has no hex literals, hence the decimal 562949953495973 for 0x20000000123a5. Channel 0 has a
// valid EAN, yet the bad one on channel 1 fails the whole enumeration. The message shows the raw
// hex value, since it has no dashed form.
TEST_F(Enumerate, RefusesAnEanTheFileCannotHold) {
    // 0x20000000123a5: a nibble above 9 on the second interface's channels.
    ASSERT_EQ(obsim_reset(R"({"interfaces": [{"description": "A", "ean": 1, "serial": 1, "channels": 1},
                                             {"description": "B", "ean": 562949953495973, "channels": 1}]})"),
              0);
    auto result = enumerate_channels(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Invalid EAN for channel 1: 20000000123a5 is not a 13-digit EAN");
}

// The count includes the virtual channels: two simulated plus two virtual make 4.
TEST_F(Enumerate, ChannelCountAndErrorTexts) {
    auto& network = ostbus::NetworkSystem::instance();
    auto count = network.channel_count();
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 4);
    EXPECT_EQ(network.error_text(obERR_NO_ACCESS), "Access denied");
    EXPECT_EQ(network.error_text(obOK), "No error");
}

// The initializer registers the environment before main runs the tests; the variable exists only
// to make that call happen. GoogleTest takes ownership of the object, so it must not be deleted
// here.
[[maybe_unused]] const auto* const unload_at_exit =
    ::testing::AddGlobalTestEnvironment(new ostbus::testing::UnloadDriverAtExit);

}  // namespace
}  // namespace ostrel32::config
