// CAN clients as an application sees them: the built library loaded by name, its vendor
// file in the Windows directory, two clients on the virtual bus of the simulated driver.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library_suite.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "rp1210_app.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const char* const vendor_file =
    "[VendorInformation]\nRP1210=C\nVersion=6.1\nMessageString=M\nErrorString=E\nTimestampWeight=1000\n"
    "AutoDetectCapable=yes\nDebugLevel=0\nDebugFile=\nDebugFileSize=0\nDebugMode=0\n"
    "NumberOfRTSCTSSessions=1\nCANFormatsSupported=4\nJ1939FormatsSupported=1\nJ1939Addresses=1\n"
    "CANAutoBaud=true\nDevices=1,2\nProtocols=1\n"
    "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=D\nDeviceName=N\nDeviceParams=Serial=12345\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[DeviceInformation2]\nDeviceID=2\nDeviceDescription=V\nDeviceName=V\nDeviceParams=EAN=0\n"
    "MultiCANChannels=2\nMultiJ1939Channels=2\nMultiISO15765Channels=0\n"
    "[ProtocolInformation1]\nProtocolString=CAN\nProtocolDescription=C\nProtocolSpeed=250\n"
    "ProtocolParams=\nDevices=1,2\n";

class CanLibraryTest : public ost_test::LoadedLibrarySuite {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        load_library(vendor_file);
    }

    static std::int16_t connect(std::int16_t device, std::string protocol) { return app_->connect(device, protocol); }
    static std::int16_t disconnect(std::int16_t client) { return app_->disconnect(client); }
    static std::int16_t send(std::int16_t client, Bytes record) { return app_->send(client, std::move(record)); }
    static std::int16_t command(std::int16_t number, std::int16_t client, Bytes data = {}) {
        return app_->command(number, client, std::move(data));
    }
    // One record (blocking, with the client's time-out), or its result when it is none.
    static Bytes read(std::int16_t client, std::int16_t* result = nullptr) { return app_->read(client, true, result); }
};

TEST_F(CanLibraryTest, ClientsOfTheVendorFileExchangeFrames) {
    const std::int16_t a = connect(2, "CAN");
    const std::int16_t b = connect(2, "CAN:CHANNEL=2");
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    ASSERT_EQ(command(215, b, {20, 100}), 0);
    ASSERT_EQ(command(3, b), 0);

    ASSERT_EQ(send(a, {0x00, 0x01, 0x23, 0xDE, 0xAD}), 0);
    ASSERT_EQ(send(a, {0x01, 0x18, 0xDA, 0xF9, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), 0);
    const Bytes first = read(b);
    const Bytes second = read(b);
    ASSERT_EQ(first.size(), 9u);
    ASSERT_EQ(second.size(), 17u);
    EXPECT_EQ(Bytes(first.begin() + 4, first.end()), (Bytes{0x00, 0x01, 0x23, 0xDE, 0xAD}));
    EXPECT_EQ(Bytes(second.begin() + 4, second.end()), (Bytes{0x01, 0x18, 0xDA, 0xF9, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Big-endian milliseconds that do not run backwards.
    const auto ms = [](const Bytes& r) {
        return (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
    };
    EXPECT_LE(ms(first), ms(second));

    // Another rate on a channel in use is refused; the id is used up all the same.
    EXPECT_EQ(connect(2, "CAN:BAUD=500"), 454);

    // A read blocked without a time-out ends with the disconnect.
    ASSERT_EQ(command(215, b, {0, 0}), 0);
    std::atomic<bool> started{false};
    std::int16_t result = 1;
    std::thread reader([&] {
        started = true;
        read(b, &result);
    });
    ASSERT_TRUE(ost_test::eventually([&] { return started.load(); }, 5s));
    EXPECT_EQ(disconnect(b), 0);
    reader.join();
    EXPECT_EQ(result, -148);
    EXPECT_EQ(disconnect(a), 0);
    EXPECT_EQ(connect(2, "CAN"), 4);  // ids are handed out in turn
    EXPECT_EQ(disconnect(4), 0);
}

}  // namespace
