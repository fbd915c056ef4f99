#pragma once
// Scenarios: test code that must run in a fresh process (process-wide state such as a
// library's one-time initialisation, or a process that dies holding a named mutex).
//
//   OST_SCENARIO(init_without_file) { ...; return 0; }   // args: const std::vector<std::string>&
//   auto r = ost_test::run_scenario("init_without_file", {"extra", "args"});
//   EXPECT_EQ(r.exit_code, 0);
//
// The test program is started again with "--ost-scenario=<name>" followed by the
// arguments; its main runs the scenario instead of the tests and exits with its result.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace ost_test {

using ScenarioFunction = int (*)(const std::vector<std::string>& args);

bool register_scenario(const char* name, ScenarioFunction function);

struct ScenarioResult {
    std::optional<int> exit_code;  // nullopt when it did not end in time (it is killed)
};

// Runs the scenario in a fresh process and waits for it up to `limit`.
ScenarioResult run_scenario(const std::string& name, const std::vector<std::string>& args = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// Starts the scenario and returns at once (for tests that talk to a running child).
// Every test program has the scenario "stay_until_killed": a live process for the test
// to name, which waits until it is killed (two minutes at most).
ost::Result<platform::Process> start_scenario(const std::string& name,
                                             const std::vector<std::string>& args = {});

// While it lives, the scenarios started run without the thread sanitizer's report of
// threads never joined: for a process that ends on purpose while its threads still run,
// as an application may end without disconnecting.
class WithoutThreadLeakReports {
public:
    WithoutThreadLeakReports();
    ~WithoutThreadLeakReports();
    WithoutThreadLeakReports(const WithoutThreadLeakReports&) = delete;
    WithoutThreadLeakReports& operator=(const WithoutThreadLeakReports&) = delete;

private:
    std::optional<std::string> saved_;
};

// Called by the test main: runs the scenario named on the command line, if any.
std::optional<int> run_scenario_from_command_line(int argc, char** argv);

// For a scenario that is to be killed between two stores of a shared-table entry: from
// now on, the first time this process reaches the store point `point`
// (platform::store_pause_point), it creates the file `marker` and waits there until it
// is killed (two minutes at most).
void stop_at_store_point(std::string point, std::filesystem::path marker);

}  // namespace ost_test

#define OST_SCENARIO(name)                                                                  \
    static int ost_scenario_##name(const std::vector<std::string>& args);                   \
    [[maybe_unused]] static const bool ost_scenario_registered_##name =                     \
        ::ost_test::register_scenario(#name, &ost_scenario_##name);                         \
    static int ost_scenario_##name([[maybe_unused]] const std::vector<std::string>& args)
