// The limits of the interfaces as applications see them through the built library: how
// many clients one device takes, a driver without a free handle, one bit rate per channel
// between two applications, and a transmit buffer too small for a message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loaded_library_suite.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "rp1210_app.hpp"
#include "test_support/process_limits.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = ost_test::Rp1210App::Bytes;

constexpr std::uint8_t marker = 0x5A;

std::string log_text(const std::filesystem::path& dir) {
    return ost_test::TempDir::read(dir / "rp1210.log");
}

}  // namespace

// A second application on device 1, whose first channel the first application runs at
// 500 kbit/s: another rate is refused for either protocol; at 500 kbit/s it connects and
// receives the marker frame that the first application sends from the second channel.
OST_SCENARIO(second_application_on_a_channel_in_use) {
    auto app = ost_test::Rp1210App::load_in(args.at(0), ost_test::simulated_vendor_file);
    if (!app) return 2;
    int failures = 0;
    const auto expect = [&](std::int16_t got, std::int16_t wanted, const char* what) {
        if (got == wanted) return;
        std::fprintf(stderr, "%s: %d, expected %d\n", what, got, wanted);
        ++failures;
    };
    expect(app->connect(1, "CAN:BAUD=250"), 454, "CAN at 250 kbit/s");
    expect(app->connect(1, "J1939:BAUD=250"), 457, "J1939 at 250 kbit/s");
    const std::int16_t client = app->connect(1, "CAN:BAUD=500");
    if (!ost_test::is_client_id(client)) {
        std::fprintf(stderr, "CAN at 500 kbit/s: %d\n", client);
        return 3;
    }
    expect(app->command(3, client), 0, "pass all");
    expect(app->command(215, client, {100, 100}), 0, "blocking time-out");
    for (;;) {
        std::int16_t result = 0;
        const Bytes record = app->read(client, true, &result);
        if (result <= 0) {
            std::fprintf(stderr, "no marker: %d\n", result);
            return 4;
        }
        if (record.size() == 8 && record.back() == marker) break;
    }
    expect(app->disconnect(client), 0, "disconnect");
    return failures;
}

// An application that connects clients of both protocols on device 2, one after another,
// in a process allowed `args.at(1)` open files, until a connect fails: it must say that the
// process ran out of resources (133), not that a device is invalid (134) or that another
// client uses another bit rate (454, 457). Then the process may open files again and
// disconnects every client. 4: no connect failed; 5: the failure answered another code;
// 6: a disconnect fails, or a connect after them.
OST_SCENARIO(connect_until_files_run_out) {
    auto app = ost_test::Rp1210App::load_in(args.at(0), ost_test::simulated_vendor_file);
    if (!app) return 2;
    const std::optional<std::uint64_t> usual = ost_test::set_open_file_limit(std::stoull(args.at(1)));
    if (!usual) return 2;
    std::vector<std::int16_t> clients;
    std::optional<std::int16_t> failure;
    for (int i = 0; i < 127 && !failure; ++i) {
        const char* protocol = i % 2 == 0 ? "CAN" : "J1939";
        const std::int16_t answer = app->connect(2, protocol);
        if (ost_test::is_client_id(answer)) {
            clients.push_back(answer);
        } else {
            std::fprintf(stderr, "connect %d (%s): %d\n", i + 1, protocol, answer);
            failure = answer;
        }
    }
    if (!ost_test::set_open_file_limit(*usual)) return 2;
    for (const std::int16_t client : clients) {
        if (app->disconnect(client) != 0) return 6;
    }
    if (!failure) return 4;
    if (*failure != 133) return 5;
    const std::int16_t again = app->connect(2, "J1939");
    if (!ost_test::is_client_id(again) || app->disconnect(again) != 0) return 6;
    return 0;
}

namespace {

class DriverLimitsTest : public ost_test::LoadedLibrarySuite {
protected:
    static void SetUpTestSuite() { load_library(ost_test::simulated_vendor_file); }
    void SetUp() override { ASSERT_EQ(obsim_reset(nullptr), 0); }
};

TEST_F(DriverLimitsTest, OneDeviceTakesAllHundredTwentySevenClientsAndRefusesTheNext) {
    std::vector<std::int16_t> clients;
    for (int i = 0; i < 127; ++i) {
        const std::int16_t client = app().connect(2, "CAN");
        ASSERT_PRED1(ost_test::is_client_id, client) << "connect " << i + 1;
        clients.push_back(client);
    }
    EXPECT_EQ(app().connect(2, "CAN"), 131);
    EXPECT_EQ(app().connect(2, "J1939"), 131);

    // All of them are on the bus: the first hears the last.
    ASSERT_EQ(app().command(3, clients.front()), 0);
    ASSERT_EQ(app().send(clients.back(), {0x00, 0x01, 0x23, marker}), 0);
    EXPECT_TRUE(ost_test::eventually([&] {
        const Bytes record = app().read(clients.front(), false);
        return !record.empty() && record.back() == marker;
    }));
    for (const std::int16_t client : clients) EXPECT_EQ(app().disconnect(client), 0) << client;
}

TEST_F(DriverLimitsTest, ConnectWithoutAFreeDriverHandleSaysSo) {
    // Other applications hold every handle the driver has.
    obInitializeLibrary();
    std::vector<obHandle> held;
    for (obHandle h = 0; (h = obOpenChannel(0, 0)) >= 0;) held.push_back(h);
    ASSERT_FALSE(held.empty());

    EXPECT_EQ(app().connect(1, "CAN"), 131);
    EXPECT_EQ(app().connect(1, "J1939"), 131);
    const std::string log = log_text(dir_->path());
    EXPECT_NE(log.find("RP1210_ClientConnect: Failed to create CAN device: the driver has no handle left"),
              std::string::npos)
        << log;

    ASSERT_EQ(obClose(held.back()), obOK);
    held.pop_back();
    const std::int16_t client = app().connect(1, "CAN");
    EXPECT_PRED1(ost_test::is_client_id, client) << "a handle is free again";
    EXPECT_EQ(app().disconnect(client), 0);
    for (const obHandle h : held) obClose(h);
}

// A message that could never be queued in the client's transmit buffer (it takes its
// length and two bytes there) is too long (141), whatever the buffer holds at the moment:
// a full buffer (137) would have the application try again for ever. Shorter ones go.
// The same holds for a periodic message, whose every repetition would be skipped.
TEST_F(DriverLimitsTest, AMessageLargerThanTheTransmitBufferIsTooLong) {
    struct Case {
        const char* protocol;
        std::int32_t tx_size;
        Bytes too_long;
        Bytes fits;
    };
    const Case cases[] = {
        {"CAN", 10, {0x01, 0x18, 0xDA, 0xF9, 0x00, 1, 2, 3, 4}, {0x00, 0x01, 0x23, 1, 2, 3, 4, 5}},
        {"CAN", 4, {0x00, 0x01, 0x23}, {}},
        {"J1939", 15, {0xF1, 0xFE, 0x00, 0x06, 0x20, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8},
         {0xF1, 0xFE, 0x00, 0x06, 0x20, 0xFF, 1, 2, 3, 4, 5, 6, 7}},
        {"J1939", 7, {0xF1, 0xFE, 0x00, 0x06, 0x20, 0xFF}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " with a transmit buffer of " + std::to_string(c.tx_size));
        const std::int16_t client = app().connect(2, c.protocol, c.tx_size, 0);
        ASSERT_PRED1(ost_test::is_client_id, client);
        for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(app().send(client, c.too_long), 141);
        const std::int16_t broadcast_command = std::string_view(c.protocol) == "CAN" ? 21 : 22;
        const auto add_broadcast = [&](const Bytes& message) {
            Bytes add{1, 0, 0x60, 0xEA, static_cast<std::uint8_t>(message.size()), 0};  // every 60 s
            add.insert(add.end(), message.begin(), message.end());
            return app().command(broadcast_command, client, add);
        };
        EXPECT_EQ(add_broadcast(c.too_long), 141);
        if (!c.fits.empty()) {
            EXPECT_EQ(app().send(client, c.fits), 0);
            EXPECT_EQ(add_broadcast(c.fits), 0);
        }
        EXPECT_EQ(app().disconnect(client), 0);
    }
}

// Where the files run out decides which part of a client cannot be made: the device's
// own threads' events, or the objects its reader waits on.
TEST_F(DriverLimitsTest, ConnectInAProcessOutOfFilesSaysSo) {
    if (!ost_test::can_run_out_of_files()) GTEST_SKIP() << "a process cannot run out of files here";
    ost_test::TempDir scenario_dir;
    for (const char* limit : {"256", "300"}) {
        SCOPED_TRACE(std::string("open files: ") + limit);
        const auto result =
            ost_test::run_scenario("connect_until_files_run_out", {scenario_dir.path().string(), limit});
        EXPECT_EQ(result.exit_code, std::optional<int>(0));
    }
}

TEST_F(DriverLimitsTest, AnotherApplicationCannotChangeTheBitRateOfAChannelInUse) {
    const std::int16_t holder = app().connect(1, "CAN:BAUD=500");
    const std::int16_t talker = app().connect(1, "CAN:CHANNEL=2,BAUD=500");
    ASSERT_PRED1(ost_test::is_client_id, holder);
    ASSERT_PRED1(ost_test::is_client_id, talker);

    auto second = ost_test::start_scenario("second_application_on_a_channel_in_use", {dir_->path().string()});
    ASSERT_TRUE(second.has_value());
    std::optional<int> exit_code;
    EXPECT_TRUE(ost_test::eventually(
        [&] {
            EXPECT_EQ(app().send(talker, {0x00, 0x01, 0x23, marker}), 0);
            exit_code = second->wait(50ms);
            return exit_code.has_value();
        },
        60s));
    if (!exit_code) second->kill();
    EXPECT_EQ(exit_code, std::optional<int>(0));
    EXPECT_EQ(app().disconnect(holder), 0);
    EXPECT_EQ(app().disconnect(talker), 0);
}

}  // namespace
