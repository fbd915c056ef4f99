/*
 * Runs named functions in a child process started from the test program's own executable.
 * Registration fills a map before main; the parent spawns itself with the name in a flag, and the
 * child's main hands its arguments to the lookup here, which runs the function and yields the exit
 * code. A scenario can also arrange to halt at a chosen store point.
 */
#include "test_support/scenario.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

namespace ost_test {
namespace {

std::map<std::string, ScenarioFunction>& registry() {
    // A local static is built on first use, so registrations made by static initializers in other
    // source files find the map ready whatever their order.
    static std::map<std::string, ScenarioFunction> scenarios;
    return scenarios;
}

constexpr std::string_view flag = "--ost-scenario=";

std::vector<std::string> command_line(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> line{std::string(flag) + name};
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

struct StorePointStop {
    std::string point;
    std::filesystem::path marker;
    std::atomic<bool> reached{false};
};

StorePointStop& store_point_stop() {
    static StorePointStop stop;
    return stop;
}

void stop_if_at_store_point(const char* point) {
    StorePointStop& stop = store_point_stop();
    // The exchange lets only the first arrival at the point halt; later ones, from any thread,
    // carry on.
    if (stop.point != point || stop.reached.exchange(true)) return;
    // The temporary stream closes at the end of this statement, so the marker is on file before
    // the sleep begins and can signal that the point was reached.
    std::ofstream(stop.marker).put('\n');
    std::this_thread::sleep_for(std::chrono::minutes(2));
}

}  // namespace

namespace {

// A live process for the parent to name (see the header).
int stay_until_killed(const std::vector<std::string>&) {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 4;
}

const bool stay_until_killed_registered = register_scenario("stay_until_killed", &stay_until_killed);

}  // namespace

void stop_at_store_point(std::string point, std::filesystem::path marker) {
    store_point_stop().point = std::move(point);
    store_point_stop().marker = std::move(marker);
    // The hook goes in last because it reads the point and marker without a lock.
    platform::set_store_pause_hook(&stop_if_at_store_point);
}

bool register_scenario(const char* name, ScenarioFunction function) {
    registry()[name] = function;
    return true;
}

ost::Result<platform::Process> start_scenario(const std::string& name, const std::vector<std::string>& args) {
    return platform::Process::spawn(platform::executable_path(), command_line(name, args));
}

ScenarioResult run_scenario(const std::string& name, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
    auto process = start_scenario(name, args);
    if (!process) {
        std::fprintf(stderr, "cannot start scenario %s: %s\n", name.c_str(), process.error().message.c_str());
        return {};
    }
    auto code = process->wait(limit);
    if (!code) {
        std::fprintf(stderr, "scenario %s did not end within %lld ms\n", name.c_str(),
                     static_cast<long long>(limit.count()));
        process->kill();
        // Waits again after the kill so that the child has ended before returning; the result
        // still carries the empty code, which marks the timeout.
        process->wait();
    }
    return {code};
}

// The children inherit the environment.
WithoutThreadLeakReports::WithoutThreadLeakReports() : saved_(platform::environment("TSAN_OPTIONS")) {
    // Appended after the existing options, since the sanitizer lets a later setting override an
    // earlier one.
    platform::set_environment("TSAN_OPTIONS", saved_.value_or("") + " report_thread_leaks=0");
}

WithoutThreadLeakReports::~WithoutThreadLeakReports() { platform::set_environment("TSAN_OPTIONS", saved_); }

std::optional<int> run_scenario_from_command_line(int argc, char** argv) {
    // An empty result tells main to go on and run the tests.
    if (argc < 2 || std::strncmp(argv[1], flag.data(), flag.size()) != 0) return std::nullopt;
    // For "--ost-scenario=stay_until_killed" this skips the 15 characters of the flag and leaves
    // "stay_until_killed".
    const std::string name(argv[1] + flag.size());
    auto it = registry().find(name);
    if (it == registry().end()) {
        std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
        return 99;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    const int code = it->second(args);
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}

}  // namespace ost_test
