// What the built library does when it leaves a process, seen through the simulated
// driver's call log: an explicit unload unloads the driver library (setting it up first
// when nothing did), the end of the process calls no other library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "ostj1939lib/j1939_api.hpp"
#include "ostrel32/rp1210_api.hpp"
#include "platform/named.hpp"
#include "platform/system.hpp"
#include "rp1210_app.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

namespace fs = std::filesystem;

// ---- The scenarios (child processes) ------------------------------------------------

fs::path library_file() { return fs::path(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32"); }

// Whether the library is in the process, whoever loaded it.
bool library_loaded() { return platform::SharedLibrary::find_loaded(library_file()).has_value(); }

platform::SharedLibrary* load_library(const std::string& dir) {
    platform::set_environment("OSTREL_WINDOWS_DIR", dir);
    fs::current_path(dir);
    auto loaded = platform::SharedLibrary::load(library_file());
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
// every named object a client needs is opened), and unloads it, `args.at(1)` times; with
// a third argument "unused", loads and unloads it only.
// What the process holds after the first round must not grow: 4 when its handles grow,
// 5 when named objects stay in the file system.
// On Windows the threads runtime linked into the library keeps a few objects of every load
// that nothing of ours can reach: the lock of its thread-local keys (two semaphores), and
// in some rounds the event of a lock that was contended. Up to this many handles a
// round are left to it; what the library or the driver leaves (ten or more) still shows.
#ifdef _WIN32
constexpr std::size_t runtime_handles_per_load = 4;
#else
constexpr std::size_t runtime_handles_per_load = 0;
#endif
OST_SCENARIO(load_connect_unload_in_a_loop) {
    const int rounds = std::stoi(args.at(1));
    const bool used = args.size() < 3 || args.at(2) != "unused";
    std::size_t handles_after_first = 0;
    std::set<std::string> files_after_first;
    for (int round = 0; round < rounds; ++round) {
        platform::SharedLibrary* library = load_library(args.at(0));
        if (library == nullptr) return 2;
        auto connect = library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
        auto disconnect = library->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
        char protocol[] = "CAN";
        const std::int16_t client = used ? connect(nullptr, 1, protocol, 0, 0, 0) : 1;
        if (client < 1 || client > 127 || (used && disconnect(client) != 0)) {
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
    if (handles > handles_after_first + runtime_handles_per_load * static_cast<std::size_t>(rounds - 1)) {
        std::fprintf(stderr, "%zu handles after the first round, %zu after %d\n", handles_after_first, handles, rounds);
        return 4;
    }
    if (shared_object_files() != files_after_first) return 5;
    return 0;
}

// A node of its own on the second channel of the virtual interface, which reads what the
// clients send on the first.
class VirtualBusNode {
public:
    VirtualBusNode() {
        std::int32_t count = 0;
        if (obEnumHardwareEx(&count) != obOK) return;
        std::int32_t found = -1;
        for (std::int32_t channel = 0; channel < count; ++channel) {
            std::uint64_t serial = 1;
            if (obGetChannelData(channel, obCHANNELDATA_CARD_SERIAL_NO, &serial, sizeof serial) == obOK &&
                serial == 0) {
                found = channel;
            }
        }
        if (found >= 0) handle_ = obOpenChannel(found, obOPEN_ACCEPT_VIRTUAL);
        if (handle_ >= 0 && (obSetBusParams(handle_, 250000, 13, 2, 1, 1, 0) != obOK || obBusOn(handle_) != obOK)) {
            obClose(handle_);
            handle_ = -1;
        }
    }
    ~VirtualBusNode() {
        if (handle_ >= 0) obClose(handle_);
    }
    bool ok() const { return handle_ >= 0; }

    // Reads what has arrived; answers how many frames with identifier `id` were among them.
    int take(std::uint32_t id) {
        int seen = 0;
        std::uint32_t got = 0, dlc = 0, flags = 0, time = 0;
        std::uint8_t data[64] = {};
        while (obRead(handle_, &got, data, &dlc, &flags, &time) == obOK) {
            if ((flags & (obMSG_TXACK | obMSG_ERROR_FRAME)) == 0 && got == id) ++seen;
        }
        return seen;
    }

private:
    obHandle handle_ = -1;
};

// The application unloads the library while three clients are connected, one of them
// repeating a broadcast: the library stays in the process and its threads go on working.
// With "reload", the application loads it again, finds its clients there, disconnects
// them and unloads it, which now takes it out of the process. With "exit", the process
// ends with the clients still connected. 6: unloaded with clients; 7: no broadcast after
// the unload; 8: a client not found again; 9: still loaded once every client is gone.
OST_SCENARIO(unload_with_clients) {
    const bool reload = args.at(1) == "reload";
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    auto connect = library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
    auto command = library->function<rp1210::SendCommandFn>("RP1210_SendCommand");
    std::vector<std::int16_t> clients;
    for (const char* protocol : {"CAN", "J1939", "CAN:CHANNEL=2"}) {
        std::string text = protocol;
        clients.push_back(connect(nullptr, 2, text.data(), 0, 0, 0));
        if (!ost_test::is_client_id(clients.back())) return 3;
    }
    VirtualBusNode node;  // the clients have set the driver up
    if (!node.ok()) return 4;
    // Standard identifier 0x123 with one data byte, every 10 ms.
    std::vector<char> add{1, 0, 10, 0, 4, 0, 0x00, 0x01, 0x23, 0x5A};
    if (command(21, clients[0], add.data(), static_cast<std::int16_t>(add.size())) != 0) return 3;
    if (!ost_test::eventually([&] { return node.take(0x123) > 0; })) return 3;

    delete library;
    if (!library_loaded()) return 6;
    node.take(0x123);
    int after = 0;
    if (!ost_test::eventually([&] { return (after += node.take(0x123)) >= 3; })) return 7;
    if (!reload) return 0;

    library = load_library(args.at(0));
    if (library == nullptr) return 2;
    auto disconnect = library->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
    for (const std::int16_t client : clients) {
        if (disconnect(client) != 0) return 8;
    }
    delete library;
    return library_loaded() ? 9 : 0;
}

// The same with a channel of the J1939 interface, opened on the virtual interface.
OST_SCENARIO(unload_with_j1939_channel) {
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    using CreateFn = std::int32_t(J1939_CALL*)(std::uint32_t, std::uint32_t, std::uint32_t);
    using HandleFn = std::int32_t(J1939_CALL*)(std::int32_t);
    // The driver's channel 2: the first of the virtual interface.
    const std::int32_t handle = library->function<CreateFn>("j1939_create_channel")(2, 0, 250000);
    if (handle < 0 || library->function<HandleFn>("j1939_open_channel")(handle) != 0) return 3;

    delete library;
    if (!library_loaded()) return 6;
    library = load_library(args.at(0));
    if (library == nullptr) return 2;
    if (library->function<HandleFn>("j1939_destroy_channel")(handle) != 0) return 8;
    delete library;
    return library_loaded() ? 9 : 0;
}

// The process ends with a CAN and a J1939 client connected, the library still loaded.
OST_SCENARIO(exit_with_clients) {
    static platform::SharedLibrary* const library = load_library(args.at(0));
    if (library == nullptr) return 2;
    auto connect = library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
    for (const char* protocol : {"CAN", "J1939"}) {
        std::string text = protocol;
        if (!ost_test::is_client_id(connect(nullptr, 2, text.data(), 0, 0, 0))) return 3;
    }
    return 0;
}

// Sets a flag when the thread that last touched it has ended, after the thread's own
// code (the library's, for a callback thread) has returned.
struct ThreadEndWatch {
    std::atomic<bool>* ended = nullptr;
    ~ThreadEndWatch() {
        if (ended != nullptr) ended->store(true);
    }
};
thread_local ThreadEndWatch t_thread_end;

// A receive callback that destroys its own channel and then goes on working until the
// application has unloaded the library.
struct SelfDestroyingCallback {
    using DestroyFn = std::int32_t(J1939_CALL*)(std::int32_t);
    DestroyFn destroy = nullptr;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroy_failed{false};
    std::atomic<bool> unloaded{false};
    std::atomic<bool> thread_ended{false};

    static void on_rx(std::int32_t handle, void* user, J1939Header, std::uint64_t, const std::uint8_t*, std::uint32_t,
                      std::uint32_t) {
        auto* self = static_cast<SelfDestroyingCallback*>(user);
        if (self->destroyed.load()) return;
        t_thread_end.ended = &self->thread_ended;
        if (self->destroy(handle) != 0) self->destroy_failed = true;
        self->destroyed = true;
        (void)ost_test::eventually([&] { return self->unloaded.load(); });
    }
};

// The application unloads the library while the callback thread of a channel that its own
// callback destroyed is still at work: the thread returns into the library afterwards,
// which must still be there. 10: the callback never ran or its destroy failed; 11: the
// thread did not end.
OST_SCENARIO(unload_while_a_callback_outlives_its_channel) {
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    using CreateFn = std::int32_t(J1939_CALL*)(std::uint32_t, std::uint32_t, std::uint32_t);
    using HandleFn = std::int32_t(J1939_CALL*)(std::int32_t);
    using RegisterFn = std::int32_t(J1939_CALL*)(std::int32_t, void*, J1939RxCallback, J1939TxCallback,
                                                 J1939AddressClaimCallback);
    using WriteFn = std::int32_t(J1939_CALL*)(std::int32_t, J1939Header, const std::uint8_t*, std::int32_t,
                                              std::uint32_t);
    const auto create = library->function<CreateFn>("j1939_create_channel");
    const auto open = library->function<HandleFn>("j1939_open_channel");
    static SelfDestroyingCallback callback;
    callback.destroy = library->function<HandleFn>("j1939_destroy_channel");
    // The driver's channels 2 and 3: the virtual interface.
    const std::int32_t listener = create(2, 0, 250000);
    const std::int32_t talker = create(3, 0, 250000);
    if (listener < 0 || talker < 0) return 3;
    if (library->function<RegisterFn>("j1939_register_callbacks")(listener, &callback, &SelfDestroyingCallback::on_rx,
                                                                   nullptr, nullptr) != 0 ||
        open(listener) != 0 || open(talker) != 0) {
        return 3;
    }
    J1939Header header{};
    header.pgn = 0xFEF1;
    header.priority = 6;
    header.source_address = 0x31;
    header.destination_address = 0xFF;
    const std::uint8_t data[] = {1};
    if (library->function<WriteFn>("j1939_write")(talker, header, data, 1, 0) != 0) return 3;
    if (!ost_test::eventually([] { return callback.destroyed.load(); }) || callback.destroy_failed.load()) return 10;

    if (callback.destroy(talker) != 0) return 8;
    delete library;
    callback.unloaded = true;
    return ost_test::eventually([] { return callback.thread_ended.load(); }) ? 0 : 11;
}

// Whether the library's debug log in the current folder ("rp1210.log", written by the
// simulated vendor file's DebugLevel 1) holds `text`.
bool debug_log_holds(const std::string& text) {
    std::FILE* file = std::fopen("rp1210.log", "rb");
    if (file == nullptr) return false;
    std::string content;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) content.append(buffer, n);
    std::fclose(file);
    return content.find(text) != std::string::npos;
}

// A thread disconnects a CAN client with 400 frames queued on a bus that keeps to their
// time on the wire (some 0.2 s at 250 kbit/s), and the application lets go of the library
// once the disconnect is under way. The disconnect returns into the application all the
// same, and the library leaves the process after it; loaded again, it starts afresh.
// 4: the disconnect was not seen to start; 6: it had ended before the library was let go
// (nothing was tried); 7: it failed; 9: the library stayed loaded.
OST_SCENARIO(unload_while_disconnecting) {
    platform::SharedLibrary* library = load_library(args.at(0));
    if (library == nullptr) return 2;
    auto connect = library->function<rp1210::ClientConnectFn>("RP1210_ClientConnect");
    auto send = library->function<rp1210::SendMessageFn>("RP1210_SendMessage");
    auto disconnect = library->function<rp1210::ClientDisconnectFn>("RP1210_ClientDisconnect");
    char protocol[] = "CAN";
    const std::int16_t client = connect(nullptr, 1, protocol, 1 << 16, 0, 0);
    if (!ost_test::is_client_id(client)) return 3;
    for (std::uint32_t n = 0; n < 400; ++n) {
        // Extended identifier 0x100 carrying n.
        char record[] = {1, 0, 0, 1, 0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
        if (send(client, record, sizeof record, 0, 0) != 0) return 3;
    }
    std::atomic<std::int16_t> answer{-1};
    std::thread disconnecting([&] { answer = disconnect(client); });
    const bool started = ost_test::eventually(
        [&] { return debug_log_holds("RP1210_ClientDisconnect: Disconnecting client " + std::to_string(client)); });
    delete library;  // the application lets go
    const bool held = library_loaded();
    disconnecting.join();
    if (!started) return 4;
    if (!held) return 6;
    if (answer.load() != 0) return 7;
    if (library_loaded()) return 9;
    library = load_library(args.at(0));
    if (library == nullptr) return 2;
    const int result = connect_unlisted_device(*library);
    delete library;
    return result != 0 ? result : library_loaded() ? 9 : 0;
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

    // For a scenario whose process ends with clients connected, which leaves their threads
    // to its end: one that ended on its own just before (the driver library, gone first,
    // answered it with an error) is never joined, which the thread sanitizer reports as a
    // leak.
    void run_ending_with_clients(const std::string& scenario, std::vector<std::string> args = {}) {
        const ost_test::WithoutThreadLeakReports ends_with_threads_running;
        run(scenario, std::move(args));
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

// A library that is loaded and unloaded without a call still runs its unloading (the
// driver library is set up and unloaded), on the application's thread, which lives on.
TEST_F(DllMainTest, LoadingAndUnloadingAnUnusedLibraryInALoopLeavesNothingBehind) {
    run("load_connect_unload_in_a_loop", {"50", "unused"}, std::chrono::minutes(4));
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

// An application that unloads the library while its clients or channels are still there
// leaves it in the process until they are gone: their threads never run code that is gone.
TEST_F(DllMainTest, UnloadingWithClientsOrChannelsLeavesTheLibraryLoadedUntilTheyAreGone) {
    dir_.write("ostrel_ostrel32.ini", ost_test::simulated_vendor_file);
    run("unload_with_clients", {"reload"});
    run_ending_with_clients("unload_with_clients", {"exit"});
    run("unload_with_j1939_channel");
}

// A callback that destroyed its own channel is not waited for: its thread ends after it
// returns, also when the application has unloaded the library meanwhile.
TEST_F(DllMainTest, UnloadingWhileACallbackOutlivesItsChannelLeavesItsThreadCodeToRunOn) {
    run("unload_while_a_callback_outlives_its_channel");
}

TEST_F(DllMainTest, NamedObjectsGoWithTheProcessThatUsedThemLast) {
    const std::set<std::string> files_before = shared_object_files();
    run("exit_with_library_loaded");
    EXPECT_TRUE(only_files_of(files_before));
    // The hardware-status and J1939 tables go with a process that ends with its clients
    // connected as well, when it was their last holder.
    dir_.write("ostrel_ostrel32.ini", ost_test::simulated_vendor_file);
    run_ending_with_clients("exit_with_clients");
    EXPECT_TRUE(only_files_of(files_before));
}

// One interface (serial 12345, device 1 of the simulated vendor file) on a bus whose frames
// take their time on the wire.
constexpr char wire_timed_world[] = R"({"interfaces": [
    {"description": "Under test", "ean": "20-00000-01234-5", "serial": 12345, "channels": 1, "buses": [0]}],
    "buses": [{"wire_timing": true}]})";

// An application that lets go of the library while another of its threads waits in a
// disconnect for the client's frames to leave: the library stays until the call has
// returned into the application, and goes then.
TEST_F(DllMainTest, LettingGoOfTheLibraryDuringADisconnectUnloadsItOnceTheCallHasReturned) {
    dir_.write("ostrel_ostrel32.ini", ost_test::simulated_vendor_file);
    ASSERT_EQ(obsim_reset(wire_timed_world), 0);
    run("unload_while_disconnecting");
}

// A program linked with the library, not loading it, that ends with a J1939 channel open:
// the end of the process is no unload. Nothing is freed under the channel's threads (the
// sanitizers would report it and the program would not end with 0), and the named tables
// go with the process.
TEST_F(DllMainTest, AProgramLinkedWithTheLibraryEndsWithItsChannelOpen) {
    const std::set<std::string> files_before = shared_object_files();
    const ost_test::WithoutThreadLeakReports ends_with_threads_running;
    auto program = platform::Process::spawn(OSTREL32_EXIT_WITH_CHANNEL, {});
    ASSERT_TRUE(program.has_value()) << program.error().message;
    const std::optional<int> exit_code = program->wait(std::chrono::minutes(1));
    ASSERT_TRUE(exit_code.has_value()) << "the program did not end";
    EXPECT_EQ(*exit_code, 0);
    EXPECT_TRUE(only_files_of(files_before));
}

}  // namespace
