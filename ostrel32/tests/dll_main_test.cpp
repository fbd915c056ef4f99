// What the built library does when it leaves a process, seen through the simulated
// driver's call log: an explicit unload unloads the driver library (setting it up first
// when nothing did), the end of the process calls no other library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostbus32/obsim.h"
#include "platform/system.hpp"
#include "rp1210_api.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// ---- The scenarios (child processes) ------------------------------------------------

platform::SharedLibrary* load_library(const std::string& dir) {
    platform::set_environment("OSTREL_WINDOWS_DIR", dir);
    fs::current_path(dir);
    const auto path = fs::path(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32");
    auto loaded = platform::SharedLibrary::load(path);
    if (!loaded) return nullptr;
    return new platform::SharedLibrary(std::move(*loaded));
}

// Returns 2 when the library cannot be loaded, 3 when the connect answers otherwise than
// an initialised library with an unlisted device.
int connect_unlisted_device(platform::SharedLibrary& library) {
    auto connect = library.function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
    char protocol[] = "CAN";
    return connect != nullptr && connect(nullptr, 7, protocol, 0, 0, 0) == 134 ? 0 : 3;
}

OST_SCENARIO(unload_after_init) {
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    const int result = connect_unlisted_device(*library);
    delete library;  // the explicit unload
    return result;
}

OST_SCENARIO(unload_without_init) {
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    auto read_version = library->function<rp1210::ReadVersionFn>("RP1210_ReadVersion");
    char a = 0, b = 0, c = 0, d = 0;
    if (read_version != nullptr) read_version(&a, &b, &c, &d);
    delete library;
    return 0;
}

OST_SCENARIO(exit_with_library_loaded) {
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    return connect_unlisted_device(*library);  // the library stays loaded until the process ends
}

// ---- The tests (parent process) -------------------------------------------------------

const char* const valid_ini =
    "[VendorInformation]\nRP1210=C\nVersion=6.1\nMessageString=M\nErrorString=E\nTimestampWeight=1000\n"
    "AutoDetectCapable=yes\nDebugLevel=0\nDebugFile=\nDebugFileSize=0\nDebugMode=0\n"
    "NumberOfRTSCTSSessions=1\nCANFormatsSupported=4\nJ1939FormatsSupported=1\nJ1939Addresses=1\n"
    "CANAutoBaud=true\nDevices=1\nProtocols=1\n"
    "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=D\nDeviceName=N\nDeviceParams=Serial=12345\n"
    "MultiCANChannels=1\nMultiJ1939Channels=1\nMultiISO15765Channels=0\n"
    "[ProtocolInformation1]\nProtocolString=CAN\nProtocolDescription=C\nProtocolSpeed=250\n"
    "ProtocolParams=\nDevices=1\n";

class DllMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Held by this process, so the scenario's calls stay in the call log.
        ASSERT_EQ(obsim_reset(nullptr), 0);
        ASSERT_EQ(obsim_clear_call_log(), 0);
        dir_.write("ostrel_ostrel32.ini", valid_ini);
    }

    void run(const std::string& scenario) {
        const auto result = ost_test::run_scenario(scenario, {dir_.path().string()});
        ASSERT_TRUE(result.exit_code.has_value()) << scenario << " did not end";
        ASSERT_EQ(*result.exit_code, 0) << scenario;
    }

    // The set-up and unload calls of the driver library, in order: 'I' and 'U'.
    static std::string setup_and_unload() {
        std::vector<obsim_call> calls(4096);
        const std::int32_t n = obsim_call_log(calls.data(), static_cast<std::int32_t>(calls.size()));
        std::string sequence;
        for (std::int32_t i = 0; i < n; ++i) {
            if (calls[i].op == OBSIM_INITIALIZE_LIBRARY) sequence += 'I';
            if (calls[i].op == OBSIM_UNLOAD_LIBRARY) sequence += 'U';
        }
        return sequence;
    }

    ost_test::TempDir dir_;
};

TEST_F(DllMainTest, UnloadingAnInitialisedLibraryUnloadsTheDriverOnce) {
    run("unload_after_init");
    EXPECT_EQ(setup_and_unload(), "IU");
}

TEST_F(DllMainTest, UnloadingALibraryThatNeverInitialisedSetsTheDriverUpAndUnloadsIt) {
    run("unload_without_init");
    EXPECT_EQ(setup_and_unload(), "IU");
}

TEST_F(DllMainTest, TheEndOfTheProcessCallsNoOtherLibrary) {
    run("exit_with_library_loaded");
    EXPECT_EQ(setup_and_unload(), "I");
}

}  // namespace
