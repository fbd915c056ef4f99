// The J1939 step of the one-time initialisation, each case in a fresh process: the
// initialisation configures the J1939 stack's shared address table, and an application
// that used the J1939 interface before (a channel, or the table configured itself) leaves
// the library uninitialised for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostj1939lib/j1939_api.hpp"
#include "ostj1939lib/shared_data.hpp"
#include "ostrel32/rp1210_api.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Works in `dir`, with the INI file there and the Windows directory pointed at it.
void enter(const std::string& dir) {
    platform::set_environment("OSTREL_WINDOWS_DIR", dir);
    fs::current_path(dir);
}

std::int16_t connect(const char* protocol) {
    std::string text = protocol;
    return RP1210_ClientConnect(nullptr, 1, text.data(), 0, 0, 0);
}

int report(const char* what, long got, long expected) {
    if (got == expected) return 0;
    std::cerr << what << ": got " << got << ", expected " << expected << "\n";
    return 1;
}

// Before the first connect the application used the J1939 interface: `args[1]` says how.
OST_SCENARIO(j1939_used_first) {
    enter(args.at(0));
    int failures = 0;
    if (args.at(1) == "channel") {
        failures += report("channel created", j1939_create_channel(0, 0, 250000) > 0, 1);
    } else {
        failures += report("table configured", j1939_configure_shared_address_table(), 0);
    }
    failures += report("first connect", connect("J1939"), 128);
    failures += report("second connect", connect("CAN"), 128);
    ostbus::NetworkSystem::instance().unload_driver();
    return failures;
}

// The library initialises, configures the table, and its J1939 clients work.
OST_SCENARIO(j1939_after_init) {
    enter(args.at(0));
    int failures = 0;
    const std::int16_t client = connect("J1939");
    // Any client id counts as 1; an error code is shown as it is.
    failures += report("connect", client >= 1 && client <= 127 ? 1 : client, 1);
    failures += report("table configured again", j1939_configure_shared_address_table(), -1);
    std::vector<std::uint8_t> claim{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 2};
    failures += report("claim", RP1210_SendCommand(19, client, reinterpret_cast<char*>(claim.data()), 10), 0);
    failures += report("disconnect", RP1210_ClientDisconnect(client), 0);
    ostbus::NetworkSystem::instance().unload_driver();
    return failures;
}

const std::string ini =
    "[VendorInformation]\n"
    "RP1210=C\nVersion=6.1\nMessageString=OSTREL32_MSG\nErrorString=OSTREL32_ERR\n"
    "TimestampWeight=1000\nAutoDetectCapable=yes\n"
    "DebugLevel=1\nDebugFile=rp1210.log\nDebugFileSize=0\nDebugMode=0\n"
    "NumberOfRTSCTSSessions=1\nCANFormatsSupported=4,5\nJ1939FormatsSupported=1,2\n"
    "J1939Addresses=1\nCANAutoBaud=true\nDevices=1\nProtocols=1\n"
    "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=Simulated interface, channel 1\n"
    "DeviceName=Simulated\nDeviceParams=Serial=12345,Chan=0\n"
    "MultiCANChannels=1\nMultiJ1939Channels=1\nMultiISO15765Channels=0\n"
    "[ProtocolInformation1]\nProtocolString=J1939\nProtocolDescription=J1939\n"
    "ProtocolSpeed=250,500,1000\nProtocolParams=\nDevices=1\n";

class J1939InitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        dir_.write("ostrel_ostrel32.ini", ini);
    }

    void run(const std::string& scenario, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{dir_.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = ost_test::run_scenario(scenario, args);
        ASSERT_TRUE(result.exit_code.has_value()) << scenario << " did not end";
        EXPECT_EQ(*result.exit_code, 0) << scenario << " (see its messages above)";
    }

    bool logged(const std::string& line) const {
        const fs::path file = dir_.path() / "rp1210.log";
        if (!fs::exists(file)) return false;
        return ost_test::TempDir::read(file).find(line) != std::string::npos;
    }

    ost_test::TempDir dir_;
};

TEST_F(J1939InitTest, AChannelOrATableOfTheApplicationLeavesTheLibraryUninitialised) {
    for (const char* how : {"channel", "table"}) {
        SCOPED_TRACE(how);
        run("j1939_used_first", {how});
        EXPECT_TRUE(logged("[ERROR] Failed to initialize J1939.\n"));
        EXPECT_TRUE(logged("[ERROR] RP1210_ClientConnect: RP1210 DLL not initialized.\n"));
        fs::remove(dir_.path() / "rp1210.log");
    }
}

TEST_F(J1939InitTest, TheInitialisationConfiguresTheTableForItsClients) {
    run("j1939_after_init");
    EXPECT_FALSE(logged("Failed to initialize J1939."));
}

// A build with another layout of a shared table holds it, under the names the tables had
// before they carried their layout: this build neither reads nor changes it, and its
// initialisation and connects work beside it.
TEST_F(J1939InitTest, ATableOfAnotherLayoutHeldUnderItsEarlierNameIsLeftAlone) {
    struct Case {
        const char* name;
        std::size_t payload;
    };
    // Earlier layouts' sizes, and this build's sizes: a layout that differs in its fields alone.
    for (const Case c : {Case{"OSTREL32_RP1210_HW_STATUS", 3328}, Case{"OSTREL32_RP1210_HW_STATUS", 21760},
                         Case{"OSTJ1939LIB_SHARED_AC_TABLE", 840}, Case{"OSTJ1939LIB_SHARED_AC_TABLE", 968}}) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.payload) + " bytes");
        auto lock = ostj1939lib::NamedMutex::create(std::string(c.name) + "_LOCK");
        auto table = ostj1939lib::SharedMemory::open_or_create(c.name, c.payload);
        ASSERT_TRUE(lock) << lock.error().message;
        ASSERT_TRUE(table) << table.error().message;
        ASSERT_TRUE(table->created());
        std::memset(table->payload(), 0xA5, c.payload);
        run("j1939_after_init");
        const std::vector<std::uint8_t> expected(c.payload, 0xA5);
        EXPECT_EQ(std::memcmp(table->payload(), expected.data(), c.payload), 0);
        std::uint32_t size = 0;
        std::memcpy(&size, table->view(), sizeof size);
        EXPECT_EQ(size, c.payload);
    }
}

}  // namespace
