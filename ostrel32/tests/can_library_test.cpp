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

#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "platform/system.hpp"
#include "rp1210_api.hpp"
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

class CanLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        dir_.emplace();
        // The library reads "ostrel_ostrel32.ini" in the current directory when there is
        // one (so on Windows too), else "ostrel32.ini" in the Windows directory.
        dir_->write("ostrel_ostrel32.ini", vendor_file);
        std::filesystem::current_path(dir_->path());
        const auto path = std::filesystem::path(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32");
        auto loaded = platform::SharedLibrary::load(path);
        ASSERT_TRUE(loaded.has_value()) << path << ": " << loaded.error().message;
        // Never unloaded: the library stays until the process ends, as in most applications.
        library_ = new platform::SharedLibrary(std::move(*loaded));
        connect_ = library_->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
        disconnect_ = library_->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
        send_ = library_->function<rp1210::SendMessageFn>("RP1210_SendMessage");
        read_ = library_->function<rp1210::ReadMessageFn>("RP1210_ReadMessage");
        command_ = library_->function<rp1210::SendCommandFn>("RP1210_SendCommand");
    }
    // The driver library is unloaded here so that its threads end before the process does.
    static void TearDownTestSuite() {
        obUnloadLibrary();
        std::filesystem::current_path(dir_->path().parent_path());
        dir_.reset();
    }

    static std::int16_t connect(std::int16_t device, std::string protocol) {
        return connect_(nullptr, device, protocol.data(), 0, 0, 0);
    }
    static std::int16_t send(std::int16_t client, Bytes record) {
        return send_(client, reinterpret_cast<char*>(record.data()), static_cast<std::int16_t>(record.size()), 0, 0);
    }
    static std::int16_t command(std::int16_t number, std::int16_t client, Bytes data = {}) {
        return command_(number, client, reinterpret_cast<char*>(data.data()), static_cast<std::int16_t>(data.size()));
    }
    // One record (blocking, with the client's time-out), or its result when it is none.
    static Bytes read(std::int16_t client, std::int16_t* result = nullptr) {
        std::array<char, 64> buffer{};
        const std::int16_t n = read_(client, buffer.data(), static_cast<std::int16_t>(buffer.size()), 1);
        if (result != nullptr) *result = n;
        return n > 0 ? Bytes(buffer.begin(), buffer.begin() + n) : Bytes{};
    }

    static inline std::optional<ost_test::TempDir> dir_;
    static inline platform::SharedLibrary* library_ = nullptr;
    static inline rp1210::ClientConnectFn connect_ = nullptr;
    static inline rp1210::ClientDisconnectFn disconnect_ = nullptr;
    static inline rp1210::SendMessageFn send_ = nullptr;
    static inline rp1210::ReadMessageFn read_ = nullptr;
    static inline rp1210::SendCommandFn command_ = nullptr;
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
    EXPECT_EQ(disconnect_(b), 0);
    reader.join();
    EXPECT_EQ(result, -148);
    EXPECT_EQ(disconnect_(a), 0);
    EXPECT_EQ(connect(2, "CAN"), 4);  // ids are handed out in turn
    EXPECT_EQ(disconnect_(4), 0);
}

}  // namespace
