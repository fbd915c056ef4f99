// Choosing channels by filter, and the channel list read from the driver.

#include <gtest/gtest.h>

#include "ostbus/network_system/channel_list.hpp"
#include "ostbus/testing/sim_fixture.hpp"

namespace ostbus {
namespace {

using testing::SimTest;

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment. The pointer exists only so that the call has an initialiser to run in.
[[maybe_unused]] ::testing::Environment* const unload_driver_at_exit =
    ::testing::AddGlobalTestEnvironment(new testing::UnloadDriverAtExit);

std::vector<std::string> texts(const std::vector<ChannelIdentity>& identities) {
    std::vector<std::string> out;
    for (const ChannelIdentity& id : identities) out.push_back(to_string(id));
    return out;
}

TEST(SelectChannels, FiltersByDriverNumberOrByIdentityFields) {
    // Two interfaces; the driver numbers follow enumeration, not identity order.
    const ChannelIdentity a0{"", 0x200000012345, 12345, 0}, a1{"", 0x200000012345, 12345, 1};
    const ChannelIdentity b0{"", 0x200000067890, 777, 0}, b1{"", 0x200000067890, 777, 1};
    // Each identity maps to its driver channel number, so a0 is driver channel 2 although it is
    // channel 0 on its interface.
    const ChannelList list{{a0, 2}, {a1, 3}, {b0, 0}, {b1, 1}};

    struct Case {
        const char* what;
        ChannelFilter filter;
        std::vector<ChannelIdentity> expected;
    };
    // Filter fields are EAN, serial and channel, in that order. What the channel means depends on
    // the other two: alone, 2 selects a0 through its driver number, while 0 together with an EAN
    // is the channel on that interface and selects b0. A filter that matches nothing gives an
    // empty list.
    const Case cases[] = {
        {"empty filter: every channel in identity order", {}, {a0, a1, b0, b1}},
        {"channel alone is the driver channel number", {std::nullopt, std::nullopt, 2}, {a0}},
        {"channel alone, another interface", {std::nullopt, std::nullopt, 1}, {b1}},
        {"ean and channel: channel on that interface", {0x200000067890, std::nullopt, 0}, {b0}},
        {"serial alone", {std::nullopt, 12345, std::nullopt}, {a0, a1}},
        {"ean and serial must both match", {0x200000067890, 12345, std::nullopt}, {}},
        {"unknown driver number", {std::nullopt, std::nullopt, 9}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(select_channels(list, c.filter), c.expected) << c.what;
}

TEST(AddChannel, ReportsNewAndRenumberedIdentities) {
    const ChannelIdentity a{"", 1, 2, 0};
    const ChannelList previous{{a, 0}};
    ChannelList now;
    // The previous list already holds this identity under 0, so there is nothing to report.
    EXPECT_FALSE(add_channel(now, previous, a, 0));
    // 4 differs from the 0 in the previous list, which counts as a change.
    EXPECT_TRUE(add_channel(now, previous, a, 4));  // the later number wins
    EXPECT_EQ(now.at(a), 4);
    // Channel 1 of the interface is absent from the previous list, so it is reported as new.
    EXPECT_TRUE(add_channel(now, previous, ChannelIdentity{"", 1, 2, 1}, 1));
}

class ChannelListTest : public SimTest {};

TEST_F(ChannelListTest, ListsTheDriverChannelsByIdentity) {
    auto all = NetworkSystem::instance().list_channels({});
    ASSERT_TRUE(all.has_value());
    // The order is that of the identities: the virtual channels have EAN 0 and come before the
    // real interface.
    EXPECT_EQ(texts(*all),
              (std::vector<std::string>{"virtual/0/0", "virtual/0/1", "01234-5/12345/0", "01234-5/12345/1"}));
    EXPECT_TRUE(NetworkSystem::instance().check_driver());
}

TEST_F(ChannelListTest, LaterChannelWithTheSameIdentityWins) {
    // Both interfaces yield the identity 01234-5/12345/0, so the two driver channels compete for
    // one entry in the list.
    ASSERT_EQ(obsim_reset(R"({"interfaces": [
        {"ean": "20-00000-01234-5", "serial": 12345, "channels": 1},
        {"ean": "20-00000-01234-5", "serial": 12345, "channels": 1}]})"),
              0);
    auto& system = NetworkSystem::instance();
    auto all = system.list_channels({});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(texts(*all), std::vector<std::string>{"01234-5/12345/0"});
    // Driver channel 0 lost its entry to driver channel 1, so looking up number 0 finds nothing
    // and number 1 finds the shared identity.
    auto first = system.list_channels({std::nullopt, std::nullopt, 0});
    auto second = system.list_channels({std::nullopt, std::nullopt, 1});
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(texts(*second), std::vector<std::string>{"01234-5/12345/0"});
}

TEST_F(ChannelListTest, ChannelWhoseIdentityCannotBeReadIsLeftOutAndCannotOpen) {
    // Must be read before the fault is injected: channel() lists the channels itself and would use
    // up the single failure.
    const ChannelIdentity lost = channel(1);
    // World channel 1 is channel 1 of the default interface; its EAN cannot be read once.
    ASSERT_EQ(obsim_inject(OBSIM_GET_CHANNEL_DATA, 1, obCHANNELDATA_CARD_UPC_NO, obERR_HARDWARE, 1), 0);
    auto& system = NetworkSystem::instance();
    auto all = system.list_channels({});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(texts(*all), (std::vector<std::string>{"virtual/0/0", "virtual/0/1", "01234-5/12345/0"}));

    // The listing above consumed the first failure, so it is injected again for the lookup made
    // while opening. The caller sees obERR_NOTFOUND, not the obERR_HARDWARE that caused it.
    ASSERT_EQ(obsim_inject(OBSIM_GET_CHANNEL_DATA, 1, obCHANNELDATA_CARD_UPC_NO, obERR_HARDWARE, 1), 0);
    auto opened = system.open_channel(classic(250000), lost, {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), DriverStatus(obERR_NOTFOUND));
}

// A failed enumeration fails the whole call, unlike one unreadable channel, which is merely left
// out.
TEST_F(ChannelListTest, EnumerationFailureIsTheDriverStatus) {
    ASSERT_EQ(obsim_inject(OBSIM_ENUM_HARDWARE_EX, -1, -1, obERR_DRIVER, 1), 0);
    auto all = NetworkSystem::instance().list_channels({});
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error(), DriverStatus(obERR_DRIVER));
}

}  // namespace
}  // namespace ostbus
