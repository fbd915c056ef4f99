// The version probe against the RP1210 library built in the tree, and against libraries
// that are missing or are no RP1210 library; the driver library's version from the
// simulated driver; the INI file's Version value. Each probe runs in a fresh process, as
// the library's one-time initialisation runs once per process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fakes.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostedit/system_externals.hpp"
#include "ostedit/version_probe.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace ostedit::testing {
namespace {

namespace fs = std::filesystem;

// three_devices_ini without a debug log, so that the library writes no log file.
std::string ini_without_log() {
    std::string ini = three_devices_ini;
    const std::string debug =
        "DebugLevel=2\r\nDebugFile=C:\\logs\\ostrel32.log\r\nDebugFileSize=1024\r\nDebugMode=1\r\n";
    ini.replace(ini.find(debug), debug.size(), "DebugLevel=-1\r\n");
    return ini;
}

// The driver operations this process called, in order.
std::vector<std::int32_t> own_driver_calls() {
    std::vector<obsim_call> calls(4096);
    const int count = obsim_call_log(calls.data(), static_cast<std::int32_t>(calls.size()));
    std::vector<std::int32_t> ops;
    for (int i = 0; i < count; ++i) {
        if (calls[i].pid == platform::current_process_id()) ops.push_back(calls[i].op);
    }
    return ops;
}

// The start-up of the program with the real externals: the probe runs on a worker thread
// beside the load of the default file. Arguments: the RP1210 library (path or file name),
// the working directory (where the library looks for its vendor file first), the expected
// session's apiInfo as JSON. Prints what differs.
OST_SCENARIO(startup_probe) {
    if (args.size() != 3) return 90;
    std::error_code ec;
    fs::current_path(fs::u8path(args[1]), ec);
    if (ec) return 92;
    platform::set_environment("OSTREL_WINDOWS_DIR", args[1]);
    ExternalsSettings settings = system_externals_settings();
    settings.rp1210_library = fs::u8path(args[0]);
    SystemExternals externals(std::move(settings));
    std::ostringstream err;
    int failures = 0;
    {
        Backend backend(externals, err);
        FakeHost host;
        if (!backend.setup(host) || !host.wait_idle()) return 91;
        const Json expected = Json::parse(args[2]);
        CommandResult session = call(backend, "get_session_data");
        if (!session || (*session)["apiInfo"] != expected) {
            std::fprintf(stderr, "apiInfo: %s\n", session ? (*session)["apiInfo"].dump().c_str() : "none");
            ++failures;
        }
        bool probe_event = false;
        for (const SentEvent& e : host.take_events()) {
            if (e.name == "session-data-changed" && !e.payload["apiInfo"].is_null()) probe_event = true;
        }
        const bool found = !expected.is_null();
        const std::string failure_line = "Error reading DLL version: Failed to read RP1210 version\n";
        if (probe_event != found || (err.str().find(failure_line) == std::string::npos) == !found) {
            std::fprintf(stderr, "event %d, standard error: %s\n", probe_event, err.str().c_str());
            ++failures;
        }
    }
    if (!Json::parse(args[2]).is_null()) {
        // Unloading the library unloaded the driver library; the driver version was then
        // asked on this program's own driver context, set up afresh.
        const std::vector<std::int32_t> ops = own_driver_calls();
        const auto unload = std::find(ops.begin(), ops.end(), OBSIM_UNLOAD_LIBRARY);
        const auto init = std::find(unload, ops.end(), OBSIM_INITIALIZE_LIBRARY);
        const auto version = std::find(init, ops.end(), OBSIM_GET_VERSION_EX);
        if (unload == ops.end() || init == ops.end() || version == ops.end()) {
            std::fprintf(stderr, "driver calls out of order\n");
            ++failures;
        }
    }
    ostbus::NetworkSystem::instance().unload_driver();
    return failures;
}

// The program's own driver use before the version probe, and after it: the probe's
// unloading of the RP1210 library ends the driver's set-up, which the program gets back.
// Arguments: the RP1210 library, the working directory.
OST_SCENARIO(driver_use_around_probe) {
    if (args.size() != 2) return 90;
    std::error_code ec;
    fs::current_path(fs::u8path(args[1]), ec);
    if (ec) return 92;
    platform::set_environment("OSTREL_WINDOWS_DIR", args[1]);
    FakeExternals externals;
    std::ostringstream err;
    int failures = 0;
    {
        Backend backend(externals, err);
        FakeHost host;
        if (!backend.setup(host) || !host.wait_idle()) return 91;
        const CommandResult before = call(backend, "scan_for_devices");
        if (!before || before->empty()) {
            std::fprintf(stderr, "scan before the probe: %s\n", before ? before->dump().c_str() : before.error().message.c_str());
            ++failures;
        }
        if (!read_rp1210_dll_version(fs::u8path(args[0]))) {
            std::fprintf(stderr, "the probe found no version\n");
            ++failures;
        }
        const CommandResult after = call(backend, "scan_for_devices");
        if (!after || !before || *after != *before) {
            std::fprintf(stderr, "scan after the probe: %s\n", after ? after->dump().c_str() : after.error().message.c_str());
            ++failures;
        }
        if (!call(backend, "autoconfigure_devices")) {
            std::fprintf(stderr, "autoconfigure after the probe failed\n");
            ++failures;
        }
    }
    ostbus::NetworkSystem::instance().unload_driver();
    return failures;
}

// A file of the build by its full path: the build names its folders without a drive, and
// the probe loads no path that depends on the current drive as it is.
fs::path build_file(const char* path) { return fs::absolute(fs::u8path(path)); }

// The RP1210 library built in the tree.
fs::path built_library() {
    return build_file(OSTREL32_LIBRARY_DIR) / platform::shared_library_file_name("ostrel32");
}

class VersionProbe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(obsim_reset(nullptr), 0); }
    ost_test::TempDir dir;
};

TEST_F(VersionProbe, ReadsTheLibraryAndDriverVersionsOrReportsTheLibraryMissing) {
    const fs::path with_ini = dir.path() / "with_ini";
    const fs::path refused_ini = dir.path() / "refused_ini";
    fs::create_directories(with_ini);
    fs::create_directories(refused_ini);
    dir.write("with_ini/ostrel_ostrel32.ini", ini_without_log());
    // An empty vendor file, which the reader refuses, where the library looks first: the
    // system's Windows directory, which it would look in next, takes no part.
    dir.write("refused_ini/ostrel_ostrel32.ini", "");
    const fs::path built = built_library();
    const fs::path not_a_library = dir.write(platform::shared_library_file_name("broken"), "not a library");
#ifdef _WIN32
    const fs::path driver = platform::program_directory() / "ostbus32.dll";  // the copy this program uses
#else
    const fs::path driver = fs::u8path(OSTBUS32_LIBRARY_FILE);
#endif
    const std::string both = R"({"dllVersion":"6.1.0.18","ostbusVersion":"5.2"})";
    // The built library under a name of its own, in the working directory only.
    const std::string here_name = platform::shared_library_file_name("ostrel32_here");
    fs::copy_file(built, with_ini / here_name);

    struct Case {
        const char* what;
        fs::path library;
        fs::path windows;
        std::string api_info;
    };
    const Case cases[] = {
        {"the built library by path", built, with_ini, both},
        // Found by the system's search order: beside the program, or on its run path.
        {"the library by file name", platform::shared_library_file_name("ostrel32"), with_ini, both},
        // Its initialisation fails without a usable vendor file: the detailed call writes
        // nothing and the short version gives the text.
        {"an uninitialised library", built, refused_ini, R"({"dllVersion":"6.1","ostbusVersion":"5.2"})"},
        {"no library", dir.path() / platform::shared_library_file_name("missing"), with_ini, "null"},
        {"a file that is no library", not_a_library, with_ini, "null"},
        {"a library without the RP1210 functions", driver, with_ini, "null"},
        {"a library whose version calls write nothing", build_file(SILENT_RP1210_LIBRARY_FILE), with_ini, "null"},
        {"a library in the working directory only", here_name, with_ini, "null"},
    };
    for (const Case& c : cases) {
        const auto result =
            ost_test::run_scenario("startup_probe", {path_text(c.library), path_text(c.windows), c.api_info});
        EXPECT_EQ(result.exit_code, 0) << c.what;
    }
}

TEST_F(VersionProbe, TheProgramsOwnDriverUseWorksAfterTheProbe) {
    dir.write("ostrel_ostrel32.ini", ini_without_log());
    const fs::path built = built_library();
    const auto result = ost_test::run_scenario("driver_use_around_probe", {path_text(built), path_text(dir.path())});
    EXPECT_EQ(result.exit_code, 0);
}

// Runs the window program on its line host with standard input, output and error on
// files. Arguments: the working directory, the input file, the output file, the error file.
OST_SCENARIO(run_program) {
    if (args.size() != 4) return 90;
    std::error_code ec;
    fs::current_path(fs::u8path(args[0]), ec);
    if (ec) return 91;
    platform::set_environment("OSTREL_WINDOWS_DIR", args[0]);
    if (std::freopen(args[1].c_str(), "rb", stdin) == nullptr) return 92;
    if (std::freopen(args[2].c_str(), "wb", stdout) == nullptr) return 93;
    if (std::freopen(args[3].c_str(), "wb", stderr) == nullptr) return 94;
    auto program = platform::Process::spawn(fs::u8path(OSTEDIT_PROGRAM_FILE), {"--line-host"});
    if (!program) {
        std::fprintf(stderr, "%s\n", program.error().message.c_str());  // into the error file
        return 95;
    }
    const std::optional<int> code = program->wait(std::chrono::seconds(60));
    return code ? *code : 96;
}

// Without a usable vendor file the RP1210 library prints its failure on standard output
// while the probe initialises it; the program's standard output still carries only the
// page's messages, and the library's line goes to standard error.
TEST_F(VersionProbe, TheProgramKeepsItsStandardOutputForThePage) {
    dir.write("ostrel_ostrel32.ini", "");  // refused by the reader, and looked at first
    const fs::path in = dir.write("in.txt", "{\"id\":1,\"cmd\":\"get_devices\"}\n");
    const fs::path out = dir.path() / "out.txt", err = dir.path() / "err.txt";
    const auto result =
        ost_test::run_scenario("run_program", {path_text(dir.path()), path_text(in), path_text(out), path_text(err)});
    ASSERT_EQ(result.exit_code, 0) << ost_test::TempDir::read(err);
    const std::string output = ost_test::TempDir::read(out), errors = ost_test::TempDir::read(err);
    std::istringstream lines(output);
    int messages = 0;
    for (std::string line; std::getline(lines, line); ++messages) {
        EXPECT_TRUE(Json::accept(line)) << line;
    }
    EXPECT_GE(messages, 1);
    EXPECT_NE(output.find(R"({"id":1,)"), std::string::npos) << output;
    EXPECT_NE(errors.find("Ostrel RP1210: Failed to load INI file: "), std::string::npos) << errors;
#ifndef _WIN32
    // The program's own default file is missing from the Windows directory that the test
    // chose (on Windows it is the system's own): its failure goes to standard error too.
    EXPECT_NE(output.find(R"({"id":1,"error":"No device configuration found"})"), std::string::npos) << output;
    EXPECT_NE(errors.find("Error loading config file: "), std::string::npos) << errors;
#endif
}

TEST(VersionBuffer, TakesTheBytesUpToTheFirstZeroAsUtf8) {
    struct Case {
        std::string buffer;
        std::string text;
    };
    const Case cases[] = {
        {std::string("6.1.0.18\0\0\0\0\0\0\0\0\0", 17), "6.1.0.18"},
        {std::string(17, '\0'), ""},
        {std::string("12345678901234567", 17), "12345678901234567"},  // no zero byte at all
        {std::string("6.1\0garbage\0\0\0\0\0\0", 17), "6.1"},
        {std::string("v\xC3\xA9r\xFF" "1\0\0\0\0\0\0\0\0\0\0\0", 17), "v\xC3\xA9r\xEF\xBF\xBD" "1"},
        {std::string("abcdefghijklmnop\xC3", 17), "abcdefghijklmnop\xEF\xBF\xBD"},  // cut sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(version_buffer_text(c.buffer.data(), c.buffer.size()), c.text) << c.buffer;
    }
}

TEST(DriverVersion, ComesFromTheDriverLibraryOnItsContext) {
    ASSERT_EQ(obsim_reset(nullptr), 0);
    EXPECT_EQ(driver_version(), 0x0502u);  // the simulated driver's 5.2
}

TEST(ConfigVersion, IsTheVendorSectionsVersionOrTheReadersMessage) {
    ost_test::TempDir dir;
    std::string older = three_devices_ini;
    older.replace(older.find("Version=6.1"), 11, "Version=6.0 beta");
    std::string wrong_rp1210 = three_devices_ini;
    wrong_rp1210.replace(wrong_rp1210.find("RP1210=C"), 8, "RP1210=B");

    struct Case {
        std::string file;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> version;
        std::string error;
    };
    const Case cases[] = {
        {"current.ini", three_devices_ini, "6.1", ""},
        {"older.ini", older, "6.0 beta", ""},
        {"wrong.ini", wrong_rp1210, std::nullopt, "RP1210 version mismatch"},
        {"missing.ini", std::nullopt, std::nullopt,
         "Failed to read INI file: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const Case& c : cases) {
        const fs::path file = c.content ? dir.write(c.file, *c.content) : dir.path() / c.file;
        auto version = read_config_version(path_text(file));
        if (c.error.empty()) {
            ASSERT_TRUE(version) << c.file << ": " << version.error().message;
            EXPECT_EQ(*version, c.version) << c.file;
        } else {
            ASSERT_FALSE(version) << c.file;
            EXPECT_EQ(version.error().message, c.error) << c.file;
        }
    }
}

}  // namespace
}  // namespace ostedit::testing
