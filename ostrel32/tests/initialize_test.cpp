// The one-time initialisation, each case in a fresh process: the scenario changes into a
// directory that holds the INI file as "ostrel_ostrel32.ini" (or none), sends its standard
// output to "stdout.txt" there and makes its calls; the test then reads the console text,
// the debug log and the simulated driver's call log.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostrel32/rp1210_api.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// ---- The scenarios (child processes) ------------------------------------------------

// Counts mismatches; the scenario's exit code is their number.
struct Checks {
    int failures = 0;
    // Mismatches go to standard error because enter() redirects standard output into "stdout.txt",
    // whose text the parent compares exactly. Taking `long` lets 16-bit answers and plain int
    // results share one check.
    void equal(long actual, long expected, const char* what) {
        if (actual == expected) return;
        std::cerr << what << ": got " << actual << ", expected " << expected << "\n";
        ++failures;
    }
    void truth(bool value, const char* what) {
        if (value) return;
        std::cerr << what << ": not true\n";
        ++failures;
    }
};

// Works in `dir` with standard output going to "stdout.txt" there. The Windows directory
// is pointed at `dir` too where the platform lets it be chosen; on Windows it is the
// system's own, so there only a case with a vendor file in `dir` is independent of it.
void enter(const std::string& dir) {
    // Directory, variable and redirection have to be in place before the scenario makes its first
    // RP1210 call: that call may run the one-time initialisation, which looks for the INI file and
    // can print to the console.
    platform::set_environment("OSTREL_WINDOWS_DIR", dir);
    fs::current_path(dir);
    // Without the redirection the parent would compare an empty console text, so the child ends
    // abnormally here, which run() cannot take for exit code 0.
    if (std::freopen("stdout.txt", "w", stdout) == nullptr) std::abort();
}

std::int16_t connect(std::int16_t device, const char* protocol) {
    // The call takes a non-const character pointer, so the literal is copied into a string of its
    // own that stays alive until the call returns.
    std::string text = protocol;
    return RP1210_ClientConnect(nullptr, device, text.data(), 0, 0, 0);
}

// The library cannot initialise: every connect answers 128, the detailed version too and
// writes nothing, and the I/O control answers 128.
OST_SCENARIO(connect_refused) {
    enter(args.at(0));
    Checks check;
    check.equal(connect(1, "CAN"), 128, "first connect");
    // The second connect shows that a failed initialisation is remembered. In the test with the
    // injected driver failure, the parent also counts the driver's channel query and expects
    // exactly one.
    check.equal(connect(1, "CAN"), 128, "second connect");
    std::array<char, 17> api, dll, fw;
    // Filling the buffers with a mark makes a write visible: even an empty text would replace the
    // first '#' with a terminating zero. The check below looks at the first character of each
    // buffer.
    api.fill('#');
    dll.fill('#');
    fw.fill('#');
    check.equal(RP1210_ReadDetailedVersion(0, api.data(), dll.data(), fw.data()), 128, "detailed version");
    check.truth(api[0] == '#' && dll[0] == '#' && fw[0] == '#', "version buffers untouched");
    check.equal(RP1210_Ioctl(1, 1, nullptr, nullptr), 128, "ioctl");
    return check.failures;
}

// The library initialises (through the detailed version) and then knows its devices.
OST_SCENARIO(connect_after_init) {
    enter(args.at(0));
    // The optional second argument comes from the `extra` list of run(); without it the scenario
    // starts with no logger of its own.
    if (args.size() > 1 && args[1] == "install-logger") {
        // Another logger first, as the J1939 interface's log start would install.
        struct Silent : logging::Logger {
            bool enabled(const logging::Metadata&) const override { return false; }
            void write(const logging::Record&) override {}
        };
        // This has to come before the first RP1210 call, since the debug log is started during the
        // initialisation and finds the place already taken.
        logging::install(std::make_unique<Silent>());
    }
    Checks check;
    std::array<char, 17> api{}, dll{}, fw{};
    // Client 0 was never connected, so the answer is 129 even though the texts are filled in. It
    // differs from the 128 of an uninitialised library, which is how this line shows that the
    // initialisation succeeded.
    check.equal(RP1210_ReadDetailedVersion(0, api.data(), dll.data(), fw.data()), 129, "detailed version");
    check.truth(std::string(api.data()) == "4.0" && std::string(dll.data()) == "6.1.0.18", "version texts");
    check.equal(connect(7, "CAN"), 134, "unlisted device");
    check.equal(connect(-1, "J1939"), 134, "negative device id");
    // The INI file lists device 1 alone. Device 7 gives 134 whatever the protocol, while device 1
    // gets past the device check and fails on its protocol with 136.
    check.equal(connect(1, "FOO"), 136, "listed device, bad protocol");
    check.equal(RP1210_Ioctl(1, 1, nullptr, nullptr), 129, "ioctl of an unknown client");
    return check.failures;
}

// Neither the version, the error texts nor the I/O control start the initialisation.
OST_SCENARIO(other_calls_do_not_initialize) {
    enter(args.at(0));
    Checks check;
    char major = 0, minor = 0, api_major = 0, api_minor = 0;
    RP1210_ReadVersion(&major, &minor, &api_major, &api_minor);
    std::array<char, 80> text{};
    check.equal(RP1210_GetErrorMsg(128, text.data()), 0, "error text");
    std::int32_t sub = 0;
    check.equal(RP1210_GetLastErrorMsg(128, &sub, text.data(), 1), 129, "last error text");
    // The same I/O control call is made before and after the first connect: 128 means not
    // initialised, 129 means initialised but client unknown. The change between the two answers
    // pins the initialisation to the connect.
    check.equal(RP1210_Ioctl(1, 1, nullptr, nullptr), 128, "ioctl before any connect");
    // The relative name works because enter() made the scenario's directory the current one, and
    // the INI file names the log the same way.
    check.truth(!fs::exists("rp1210.log"), "no debug log before the first connect");
    check.equal(connect(7, "CAN"), 134, "connect");
    check.truth(fs::exists("rp1210.log"), "debug log after the first connect");
    check.equal(RP1210_Ioctl(1, 1, nullptr, nullptr), 129, "ioctl after the initialisation");
    return check.failures;
}

// Several threads make their first call at once: one runs the initialisation, the others
// wait for it and then see the initialised library.
OST_SCENARIO(racing_first_calls) {
    enter(args.at(0));
    constexpr int thread_count = 6;
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::array<std::int16_t, thread_count> results{};
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        // `i` is captured by value because the loop goes on changing it while threads start.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            {
                // The inner block gives the mutex back before the library is called. Holding it
                // during the call would let the threads through one at a time, and the first calls
                // would no longer overlap.
                std::unique_lock lock(mutex);
                // The predicate covers a thread that gets here after notify_all(): it finds
                // `started` already true and does not wait for a notification that has passed.
                go.wait(lock, [&] { return started; });
            }
            if (i % 2 == 0) {
                // No lock is needed for the results: each thread writes its own element, and the
                // main thread reads them after the joins.
                results[i] = connect(7, "CAN");
            } else {
                std::array<char, 17> api{}, dll{}, fw{};
                results[i] = RP1210_ReadDetailedVersion(0, api.data(), dll.data(), fw.data());
            }
        });
    }
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();
    Checks check;
    // Threads 0, 2 and 4 connect to the unlisted device 7 and expect 134; threads 1, 3 and 5 ask
    // for the detailed version of an unknown client and expect 129. A thread that did not wait for
    // the initialisation would see 128 instead.
    for (int i = 0; i < thread_count; ++i) check.equal(results[i], i % 2 == 0 ? 134 : 129, "first call");
    return check.failures;
}

// ---- The tests (parent process) -------------------------------------------------------

std::string ini_file(std::string_view rp1210, std::string_view version, std::string_view debug_file) {
    // The three placeholders are the values the tests vary: the RP1210 letter, the version and the
    // debug file, which is relative to the scenario's directory. The remaining entries describe
    // one device with one protocol, on which the expected 134 and 136 depend.
    return fmt::format(
        "[VendorInformation]\n"
        "RP1210={}\nVersion={}\nMessageString=OSTREL32_MSG\nErrorString=OSTREL32_ERR\n"
        "TimestampWeight=1000\nAutoDetectCapable=yes\n"
        "DebugLevel=1\nDebugFile={}\nDebugFileSize=0\nDebugMode=0\n"
        "NumberOfRTSCTSSessions=1\nCANFormatsSupported=4,5\nJ1939FormatsSupported=1,2\n"
        "J1939Addresses=1\nCANAutoBaud=true\nDevices=1\nProtocols=1\n"
        "[DeviceInformation1]\nDeviceID=1\nDeviceDescription=Simulated interface, channel 1\n"
        "DeviceName=Simulated\nDeviceParams=Serial=12345,Chan=0\n"
        "MultiCANChannels=1\nMultiJ1939Channels=1\nMultiISO15765Channels=0\n"
        "[ProtocolInformation1]\nProtocolString=CAN\nProtocolDescription=CAN\n"
        "ProtocolSpeed=250,500,1000\nProtocolParams=\nDevices=1\n",
        rp1210, version, debug_file);
}

const std::string valid_ini = ini_file("C", "6.1", "rp1210.log");

// Each test holds the simulated driver's world, so the scenario's calls stay in its log.
class InitializeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        // driver_calls() counts over the whole log, so clearing it here makes the exact counts in
        // the tests belong to the scenario that follows.
        ASSERT_EQ(obsim_clear_call_log(), 0);
    }

    void write_ini(const std::string& text) const { dir_.write("ostrel_ostrel32.ini", text); }

    void run(const std::string& scenario, std::vector<std::string> extra = {}) const {
        // The directory is always `args[0]`, as enter() expects, and extra arguments follow from
        // `args[1]`.
        std::vector<std::string> args{dir_.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = ost_test::run_scenario(scenario, args);
        // A fatal assertion in a helper returns from the helper alone, here before the empty exit
        // code is dereferenced; the calling test continues with its own checks.
        ASSERT_TRUE(result.exit_code.has_value()) << scenario << " did not end";
        EXPECT_EQ(*result.exit_code, 0) << scenario << " (see its messages above)";
    }

    // Standard output as written, with Windows line ends read as plain line feeds.
    std::string console() const {
        std::string text = read("stdout.txt");
        std::string plain;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A carriage return is dropped when a line feed follows it: "a\r\n" becomes "a\n". One
            // standing alone or at the very end is kept.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            plain += text[i];
        }
        return plain;
    }

    // The debug log's lines without their time stamps: "[LEVEL] message".
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        const std::string text = read("rp1210.log");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // A last line without a line feed ends at the end of the text; `start` then moves past
            // the size and the loop stops. A text that ends with a line feed adds no empty line.
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(start, end - start);
            const std::size_t blank = line.find(' ');
            // Everything up to the first blank is taken as the time stamp, so "T [INFO] x" becomes
            // "[INFO] x". A line without a blank is kept whole.
            lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
            start = end + 1;
        }
        return lines;
    }

    static bool contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static int driver_calls(std::int32_t op) {
        // The log is read by the parent, yet it holds the child's calls, because both processes
        // use the same simulated world. The buffer has room for 4096 entries.
        std::vector<obsim_call> calls(4096);
        const std::int32_t n = obsim_call_log(calls.data(), static_cast<std::int32_t>(calls.size()));
        int count = 0;
        for (std::int32_t i = 0; i < n; ++i) count += calls[i].op == op ? 1 : 0;
        return count;
    }

    std::string read(const char* name) const {
        const fs::path file = dir_.path() / name;
        // A file that does not exist reads as empty text, so log_lines() then gives no lines
        // rather than an error.
        return fs::exists(file) ? ost_test::TempDir::read(file) : std::string();
    }

    ost_test::TempDir dir_;
};

TEST_F(InitializeTest, WithoutAnIniFileEveryConnectAnswers128AndTheFailureIsPrintedOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "the system Windows directory, the second place the library looks, is the real one here";
#endif
    run("connect_refused");
    // The reason is built from the standard error code because its wording differs between
    // platforms. The exact comparison also shows that the message appears once, although the
    // scenario connects twice.
    EXPECT_EQ(console(), "Ostrel RP1210: Failed to load INI file: Failed to read INI file: " +
                             std::make_error_code(std::errc::no_such_file_or_directory).message() + "\n");
    // The INI file is read before the driver is touched, so a failed load leaves no driver call
    // behind.
    EXPECT_EQ(driver_calls(OBSIM_INITIALIZE_LIBRARY), 0);
}

TEST_F(InitializeTest, ARejectedFileIsReportedWithTheReadersMessage) {
    // A lower-case "c" is enough for the reader to refuse the file: the letter is compared with
    // its case.
    write_ini(ini_file("c", "6.1", "rp1210.log"));
    run("connect_refused");
    EXPECT_EQ(console(), "Ostrel RP1210: Failed to load INI file: RP1210 version mismatch\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "rp1210.log"));
}

TEST_F(InitializeTest, ADriverThatFailsItsCheckLeavesTheLibraryUninitialised) {
    write_ini(valid_ini);
    // The failure is set up in the parent and takes effect in the child through the shared
    // simulated world, so it has to come before run().
    ASSERT_EQ(obsim_inject(OBSIM_GET_NUMBER_OF_CHANNELS, -1, -1, obERR_DRIVER, 1), 0);
    run("connect_refused");
    EXPECT_EQ(console(), "");
    const auto lines = log_lines();
    // This line is logged before the driver check, so it appears even though the initialisation
    // then fails. It does not prove that the library is usable.
    EXPECT_TRUE(contains(lines, "[INFO] Ostrel RP1210C DLL 6.1.0.18 initialized."));
    EXPECT_TRUE(contains(lines, "[ERROR] Failed to initialize ostbus."));
    EXPECT_TRUE(contains(lines, "[ERROR] RP1210_ClientConnect: RP1210 DLL not initialized."));
    EXPECT_EQ(driver_calls(OBSIM_GET_NUMBER_OF_CHANNELS), 1);  // never tried again
}

TEST_F(InitializeTest, ASuccessfulInitialisationStartsTheLogAndSetsTheDriverUpOnce) {
    write_ini(valid_ini);
    run("connect_after_init");
    EXPECT_EQ(console(), "");
    const auto lines = log_lines();
    // The assertion stops the test before the two indexed lines below are read from a log that is
    // too short.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[INFO] Logging started with level 1");
    EXPECT_EQ(lines[1], "[INFO] Ostrel RP1210C DLL 6.1.0.18 initialized.");
    EXPECT_TRUE(contains(lines, "[ERROR] RP1210_ClientConnect: Invalid device ID: 7"));
    EXPECT_TRUE(contains(lines, "[ERROR] RP1210_ClientConnect: Invalid device ID: -1"));
    for (const auto& line : lines) EXPECT_EQ(line.find("does not match expected version"), std::string::npos);
    EXPECT_EQ(driver_calls(OBSIM_INITIALIZE_LIBRARY), 1);
    EXPECT_EQ(driver_calls(OBSIM_GET_NUMBER_OF_CHANNELS), 1);
}

TEST_F(InitializeTest, AnotherVersionIsLoggedAsAnErrorAndTheLibraryStillInitialises) {
    write_ini(ini_file("C", "6.0", "rp1210.log"));
    run("connect_after_init");
    const auto lines = log_lines();
    EXPECT_TRUE(contains(lines, "[ERROR] The file ostrel32.ini does not match expected version: RP1210C 6.0 vs "
                                "RP1210C 6.1. This may cause compatibility issues."));
    // Reaching the device check proves that the initialisation finished despite the version error.
    EXPECT_TRUE(contains(lines, "[ERROR] RP1210_ClientConnect: Invalid device ID: 7"));
}

TEST_F(InitializeTest, ADebugLogThatCannotStartIsReportedAndTheLibraryGoesOnWithoutIt) {
    // The log file's folder does not exist.
    write_ini(ini_file("C", "6.1", "missing/rp1210.log"));
    run("connect_after_init");
    const std::string text = console();
    // The start and the end of the console text are compared, and what stands between them is left
    // open.
    EXPECT_EQ(text.rfind("Failed to open log file: ", 0), 0u) << text;
    const std::string tail = "\nOstrel RP1210: Failed to initialize debug log.\n";
    // If the text were shorter than the tail, the unsigned subtraction below would wrap to a huge
    // position and substr() would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(driver_calls(OBSIM_INITIALIZE_LIBRARY), 1);
}

TEST_F(InitializeTest, ALoggerInstalledEarlierKeepsTheDebugLogFromStarting) {
    write_ini(valid_ini);
    run("connect_after_init", {"install-logger"});
    EXPECT_EQ(console(), "Failed to initialize logging.\nOstrel RP1210: Failed to initialize debug log.\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "rp1210.log"));
}

TEST_F(InitializeTest, VersionErrorTextsAndIoctlDoNotStartTheInitialisation) {
    write_ini(valid_ini);
    run("other_calls_do_not_initialize");
    // The one driver set-up counted here belongs to the connect near the end of the scenario; the
    // calls before it must add none.
    EXPECT_EQ(driver_calls(OBSIM_INITIALIZE_LIBRARY), 1);
}

TEST_F(InitializeTest, ConcurrentFirstCallsRunTheInitialisationOnce) {
    write_ini(valid_ini);
    run("racing_first_calls");
    int initialized_lines = 0;
    // The comparison adds 1 for a matching line and 0 otherwise. A second initialisation would log
    // the line again and show up here as well as in the driver's counts.
    for (const auto& line : log_lines()) initialized_lines += line == "[INFO] Ostrel RP1210C DLL 6.1.0.18 initialized.";
    EXPECT_EQ(initialized_lines, 1);
    EXPECT_EQ(driver_calls(OBSIM_INITIALIZE_LIBRARY), 1);
    EXPECT_EQ(driver_calls(OBSIM_GET_NUMBER_OF_CHANNELS), 1);
}

}  // namespace
