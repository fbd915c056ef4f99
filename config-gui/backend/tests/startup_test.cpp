// Start-up: the set-up hook and its two tasks, the default file, the program's run on the
// line host, and commands served while the tasks run (real threads, bounded waits).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/device_config.hpp"
#include "fakes.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "ostbus32/obsim.h"
#include "ostedit/application.hpp"
#include "ostedit/line_host.hpp"
#include "platform/system.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace ostedit::testing {
namespace {

namespace fs = std::filesystem;

// Points the default INI path into a directory of the test (where the system allows it).
class WindowsDirectory {
public:
    // The old value is read in the initialiser list, before the body overwrites it, so the
    // destructor can put it back for later tests.
    explicit WindowsDirectory(const fs::path& dir) : saved_(platform::environment("OSTREL_WINDOWS_DIR")) {
        platform::set_environment("OSTREL_WINDOWS_DIR", path_text(dir));
    }
    ~WindowsDirectory() { platform::set_environment("OSTREL_WINDOWS_DIR", saved_); }

private:
    std::optional<std::string> saved_;
};

class Startup : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a simulator
    // that was not reset.
    void SetUp() override { ASSERT_EQ(obsim_reset(nullptr), 0); }
    ost_test::TempDir dir;
};

TEST_F(Startup, TasksReadTheVersionsAndLoadTheDefaultFile) {
#ifdef _WIN32
    GTEST_SKIP() << "the default file lies in the system's own Windows directory";
#endif
    // The variable has to be set before setup(), because the load task started there looks up the
    // default path. Being declared ahead of the backend and the host, the override also outlasts
    // both.
    WindowsDirectory windows(dir.path());
    const fs::path ini = dir.write("ostrel32.ini", three_devices_ini);
    FakeExternals externals;
    std::ostringstream err;
    Backend backend(externals, err);
    // The host is declared after the back end and the externals, so it is destroyed first and its
    // workers end while the objects they use still exist.
    FakeHost host;
    ASSERT_TRUE(backend.setup(host));
    // Both tasks must have ended before the events are taken, or the counts below could miss some.
    ASSERT_TRUE(host.wait_idle());

    // The load sends its four events in order; the version probe runs beside it and sends
    // one more session-data-changed, anywhere among them, with the loaded file or without.
    std::vector<std::string> load_events;
    std::size_t session_events = 0;
    bool versions_sent = false;
    for (const SentEvent& e : host.take_events()) {
        if (e.name == "session-data-changed") {
            ++session_events;
            // Either task may send its session event first, so it is enough that one of them
            // carries the versions.
            versions_sent = versions_sent || e.payload["apiInfo"].is_object();
        } else {
            load_events.push_back(e.name);
        }
    }
    EXPECT_TRUE(versions_sent);
    // One comes from the load and one from the version probe.
    EXPECT_EQ(session_events, 2u);
    EXPECT_EQ(load_events, (std::vector<std::string>{"config-loaded", "device-list-changed", "debug-config-changed"}));
    // The fake driver version 0x0805 is shown as 8.5: high byte 8, low byte 5.
    Json expected = Json::parse(
        R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,)"
        R"("apiInfo":{"dllVersion":"6.1.0.18","ostbusVersion":"8.5"},)"
        R"("configInfo":{"configFile":"","exists":true,"version":"6.1","valid":true,"modified":false,"loadError":null}})");
    // The temporary path is known only at run time, and assigning it leaves the escaping of
    // backslashes to the JSON library.
    expected["configInfo"]["configFile"] = path_text(ini);
    CommandResult session = call(backend, "get_session_data");
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, expected);
    EXPECT_EQ(err.str(), "");
}

TEST_F(Startup, WithoutLibraryOrFileTheFailuresGoToStandardErrorOnly) {
    WindowsDirectory windows(dir.path());  // where the system allows it
    auto default_path = ostrel32::config::default_config_path();
    ASSERT_TRUE(default_path);
    const fs::path ini = *default_path;
    // The override does not take effect on every system, so a real file may be found. Skipping
    // here also keeps the next line valid, as it takes error() from a read that must fail.
    if (fs::exists(ini)) GTEST_SKIP() << "this system has a vendor INI file";
    const std::string reader_message = ostrel32::config::read_config(ini).error().message;
    FakeExternals externals;
    // Without a DLL version the whole apiInfo stays null, although the fake still offers a driver
    // version.
    externals.dll_version = std::nullopt;
    std::ostringstream err;
    Backend backend(externals, err);
    FakeHost host;
    ASSERT_TRUE(backend.setup(host));
    ASSERT_TRUE(host.wait_idle());

    const std::string dll_line = "Error reading DLL version: Failed to read RP1210 version\n";
    const std::string load_line = "Error loading config file: Failed to read config: " + reader_message + "\n";
    // The two tasks run on separate workers, so either line may come first. Comparing the full
    // text also shows that nothing else was written.
    EXPECT_TRUE(err.str() == dll_line + load_line || err.str() == load_line + dll_line) << err.str();

    Json expected = Json::parse(
        R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,"apiInfo":null,)"
        R"("configInfo":{"configFile":"","exists":false,"version":null,"valid":false,"modified":false,"loadError":null}})");
    expected["configInfo"]["configFile"] = path_text(ini);
    CommandResult session = call(backend, "get_session_data");
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, expected);
    for (const SentEvent& e : host.take_events()) {
        if (e.name == "session-data-changed") {
            EXPECT_TRUE(e.payload["apiInfo"].is_null());
        }
    }
}

TEST(Concurrency, CommandsOnTheMainThreadWhileTasksAndSessionRequestsRun) {
    ASSERT_EQ(obsim_reset(nullptr), 0);
    constexpr int rounds = 40;
    std::atomic<int> session_answers{0};  // before the host: its workers end first
    std::atomic<int> session_failures{0};
    FakeExternals externals;
    std::ostringstream err;
    Backend backend(externals, err);
    FakeHost host;
    ASSERT_TRUE(backend.setup(host));

    for (int i = 0; i < rounds; ++i) {
        // invoke() is used directly instead of call(), which would wait for the answer. The
        // request can then still be running on a worker while the two commands below are served.
        backend.invoke("get_session_data", Json::object(), [&](CommandResult result) {
            if (!result || !result->contains("configInfo")) {
                ++session_failures;
            }
            // The answer is counted after a possible failure, so once all 40 answers are seen, the
            // failure count is final too.
            ++session_answers;
        });
        // The same device is added in each round, and a repeated name and channel must still be
        // accepted.
        CommandResult added =
            call(backend, "add_device", Json::parse(R"({"device":{"name":"X","channel":0}})"));
        EXPECT_TRUE(added);
        CommandResult updated =
            call(backend, "update_debug_config", Json::parse(R"({"debugConfig":{"level":1}})"));
        EXPECT_TRUE(updated);
    }
    EXPECT_TRUE(ost_test::eventually([&] { return session_answers.load() == rounds; }));
    EXPECT_EQ(session_failures.load(), 0);
    ASSERT_TRUE(host.wait_idle());
    // The start-up load found no file (or some file) and ended; the adds since then remain.
    CommandResult devices = call(backend, "get_devices");
    // Nothing fixes when the load ends relative to the adds, so a missing configuration is
    // accepted as well as a device list. Another error fails the test.
    EXPECT_TRUE(devices || devices.error().message == "No device configuration found");
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(obsim_reset(nullptr), 0); }
};

TEST_F(ProgramRun, ServesTheLinesUntilTheInputEnds) {
    // Five lines give four answers: the blank one gets none, the one that is not JSON is answered
    // with a null id, and the last shows that a CRLF ending and a text id are accepted.
    std::istringstream in(
        "{\"id\":1,\"cmd\":\"get_session_data\"}\n"
        "{\"id\":2,\"cmd\":\"frobnicate\",\"args\":{}}\n"
        "not json\n"
        "\n"
        "{\"id\":\"three\",\"cmd\":\"update_debug_config\",\"args\":{\"debugConfig\":{\"level\":2}}}\r\n");
    std::ostringstream out;
    std::ostringstream err;
    FakeExternals externals;
    externals.dll_version = std::nullopt;
    LineFramework framework(in, out);
    EXPECT_EQ(run(framework, externals, err), 0);

    std::vector<Json> answers;
    std::vector<std::string> events;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        // parse() throws on a line that is not one whole JSON value, so output mixed by two
        // threads would fail the test here.
        Json message = Json::parse(line);
        if (message.contains("event")) {
            events.push_back(message["event"]);
        } else {
            answers.push_back(message);
        }
    }
    ASSERT_EQ(answers.size(), 4u) << out.str();
    // The session request is answered from a worker, so its line may come at any point.
    auto answer = [&](const Json& id) {
        for (const Json& a : answers) {
            if (a["id"] == id) return a;
        }
        // An id without an answer yields a null value, which then fails the comparisons below.
        return Json();
    };
    EXPECT_EQ(answer(1)["result"]["version"], "6.1.0.18");
    EXPECT_EQ(answer(2).dump(), R"({"id":2,"error":"Unknown command frobnicate"})");
    // rfind() with position 0 matches only at the start, so this is a prefix test that leaves the
    // parser's own wording open.
    EXPECT_EQ(answer(nullptr)["error"].get<std::string>().rfind("Invalid message", 0), 0u);
    EXPECT_EQ(answer("three").dump(), R"({"id":"three","result":null})");
    EXPECT_NE(std::find(events.begin(), events.end(), "debug-config-changed"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "config-loaded"), events.end());  // the start-up load ran
    // Only this line is searched for, since the start-up load may write a failure of its own to
    // the same stream.
    EXPECT_NE(err.str().find("Error reading DLL version: Failed to read RP1210 version\n"), std::string::npos);
}

TEST_F(ProgramRun, AFrameworkFailureEndsTheProgramWithCode101) {
    class FailingFramework : public Framework {
    public:
        // The application and the context are checked here because run() hands them to the
        // framework. EXPECT is needed rather than ASSERT, whose plain return does not compile in a
        // function that returns a value.
        ost::Status run(const Application& application, const AppContext& context) override {
            EXPECT_EQ(context.config.windows.at(0).title, "Ostrel RP1210 Configuration Tool");
            EXPECT_EQ(application.plugins,
                      (std::vector<Plugin>{Plugin::Opener, Plugin::Store, Plugin::Dialog, Plugin::KeyBlocker}));
            return ost::fail(-1, "no display");
        }
    } framework;
    FakeExternals externals;
    std::ostringstream err;
    // The status returned above does not escape as an exception: run() turns it into exit code 101
    // and one line holding its message.
    EXPECT_EQ(run(framework, externals, err), 101);
    EXPECT_EQ(err.str(), "fatal error while running the application: no display\n");
}

// The initialiser registers the environment before main() starts the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here; the pointer exists only to make the
// call happen.
[[maybe_unused]] const auto* const unload_at_exit =
    ::testing::AddGlobalTestEnvironment(new ostbus::testing::UnloadDriverAtExit);

}  // namespace
}  // namespace ostedit::testing
