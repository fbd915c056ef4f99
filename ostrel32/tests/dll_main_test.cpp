// What the built library does when it leaves a process, seen through the simulated
// driver's call log: an explicit unload unloads the driver library (setting it up first
// when nothing did), the end of the process calls no other library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ostbus32/obsim.h"
#include "platform/named.hpp"
#include "platform/system.hpp"
#include "ostrel32/rp1210_api.hpp"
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

// The named shared objects of this test program that exist in the file system (POSIX
// keeps them under /dev/shm; Windows has no such files, and the set stays empty).
std::set<std::string> shared_object_files() {
    std::set<std::string> files;
    const fs::path folder = "/dev/shm";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return files;
    const std::string prefix = platform::object_name("");
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) files.insert(name);
    }
    return files;
}

// Loads the library, connects and disconnects a client of the listed device (so that
// every named object a client needs is opened), and unloads it, `args.at(1)` times.
// What the process holds after the first round must not grow: 4 when its handles grow,
// 5 when named objects stay in the file system.
OST_SCENARIO(load_connect_unload_in_a_loop) {
    const int rounds = std::stoi(args.at(1));
    std::size_t handles_after_first = 0;
    std::set<std::string> files_after_first;
    for (int round = 0; round < rounds; ++round) {
        platform::SharedLibrary* library = load_library(args.at(0));
        if (library == nullptr) return 2;
        auto connect = library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
        auto disconnect = library->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
        char protocol[] = "CAN";
        const std::int16_t client = connect(nullptr, 1, protocol, 0, 0, 0);
        if (client < 1 || client > 127 || disconnect(client) != 0) {
            std::fprintf(stderr, "round %d: connect answered %d\n", round, client);
            return 3;
        }
        delete library;
        if (round == 0) {
            handles_after_first = platform::open_handle_count();
            files_after_first = shared_object_files();
        }
    }
    const std::size_t handles = platform::open_handle_count();
    if (handles > handles_after_first) {
        std::fprintf(stderr, "%zu handles after the first round, %zu after %d\n", handles_after_first, handles, rounds);
        return 4;
    }
    if (shared_object_files() != files_after_first) return 5;
    return 0;
}

OST_SCENARIO(exit_with_library_loaded) {
    // The library stays loaded until the process ends: its handle is kept, never released.
    static platform::SharedLibrary* const library = load_library(args.at(0));
    if (library == nullptr) return 2;
    return connect_unlisted_device(*library);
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

    void run(const std::string& scenario, std::vector<std::string> args = {},
             std::chrono::milliseconds limit = std::chrono::minutes(1)) {
        args.insert(args.begin(), dir_.path().string());
        const auto result = ost_test::run_scenario(scenario, args, limit);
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

// Whether every named object in the file system was there before (one that an earlier,
// broken run left behind may be gone).
::testing::AssertionResult only_files_of(const std::set<std::string>& before) {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (const std::string& file : shared_object_files()) {
        if (before.count(file) == 0) result = ::testing::AssertionFailure() << file << " is left; ";
    }
    return result;
}

// The library's named objects are closed when it is unloaded, and removed from the file
// system by their last user (the simulated driver's own objects are this process's).
TEST_F(DllMainTest, LoadingAndUnloadingInALoopLeavesNothingBehind) {
    const std::set<std::string> files_before = shared_object_files();
    // Each round loads a whole library, which takes long under the sanitizers on a busy
    // machine: the limit only catches a round that never ends.
    run("load_connect_unload_in_a_loop", {"200"}, std::chrono::minutes(8));
    EXPECT_TRUE(only_files_of(files_before));
}

TEST_F(DllMainTest, NamedObjectsGoWithTheProcessThatUsedThemLast) {
    const std::set<std::string> files_before = shared_object_files();
    run("exit_with_library_loaded");
    EXPECT_TRUE(only_files_of(files_before));
}

}  // namespace
