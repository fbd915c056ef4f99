// Applications that load and unload the library, or the driver library alone, again and
// again: the program links neither, so each leaves the process with its last unload.
// Nothing of the driver may stay behind (handles, threads still running its code), in one
// process or in many at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostbus32/ostbus32.h"
#include "platform/system.hpp"
#include "rp1210_app.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

namespace fs = std::filesystem;

// Rounds after which what the process holds has settled: the first ones may open what
// the process then keeps (the system's own libraries and caches).
constexpr int settling_rounds = 10;
// The handles that the rounds after those may add between them: far fewer than the
// rounds, so that a handle left by each unload shows.
constexpr std::size_t handle_allowance = 8;

fs::path driver_library_path() {
    return fs::path(OSTBUS32_LIBRARY_DIR) / platform::shared_library_file_name("ostbus32");
}

// The process's handles once nothing of the driver runs any more. On Windows the driver's
// last thread ends after its unload, on its own, and gives the library back as it ends:
// until then it holds what it uses, so the count waits for the library to leave the
// process (5 s on a busy machine is far more than it takes). Elsewhere the unload waits
// for that thread itself.
std::optional<std::size_t> handles_once_driver_gone() {
#ifdef _WIN32
    const bool gone = ost_test::eventually(
        [] { return !platform::SharedLibrary::find_loaded(driver_library_path()).has_value(); },
        std::chrono::seconds(5));
    if (!gone) return std::nullopt;
#endif
    return platform::open_handle_count();
}

// What the process holds must not grow once the first rounds are over. `round` runs one
// round; 3: a round failed; 4: the process's handles grew; 5: the driver library stayed
// in the process.
template <typename Round>
int flat_over_rounds(int rounds, Round&& round) {
    std::optional<std::size_t> settled;
    for (int number = 1; number <= rounds; ++number) {
        if (const ost::Status done = round(); !done) {
            std::fprintf(stderr, "round %d: %s\n", number, done.error().message.c_str());
            return 3;
        }
        if (number == settling_rounds) {
            settled = handles_once_driver_gone();
            if (!settled) return 5;
        }
    }
    const std::optional<std::size_t> counted = handles_once_driver_gone();
    if (!counted) return 5;
    const std::size_t handles = *counted;
    if (settled && handles > *settled + handle_allowance) {
        std::fprintf(stderr, "%zu handles after %d rounds, %zu after %d\n", *settled, settling_rounds, handles, rounds);
        return 4;
    }
    return 0;
}

// One round of an application of the driver library alone: loads it, sets it up, opens a
// channel and puts it on the bus (which starts the driver's delivery thread), closes it,
// unloads the driver library through its own operation and lets go of it.
ost::Status use_driver_once() {
    auto library = platform::SharedLibrary::load(driver_library_path());
    if (!library) return ost::fail(-1, library.error().message);
    using InitializeFn = void(OB_API*)();
    using StatusFn = obStatus(OB_API*)();
    using CountFn = obStatus(OB_API*)(std::int32_t*);
    using OpenFn = obHandle(OB_API*)(std::int32_t, std::int32_t);
    using HandleFn = obStatus(OB_API*)(obHandle);
    const auto initialize = library->function<InitializeFn>("obInitializeLibrary");
    const auto enumerate = library->function<CountFn>("obEnumHardwareEx");
    const auto open = library->function<OpenFn>("obOpenChannel");
    const auto bus_on = library->function<HandleFn>("obBusOn");
    const auto close = library->function<HandleFn>("obClose");
    const auto unload = library->function<StatusFn>("obUnloadLibrary");
    if (!initialize || !enumerate || !open || !bus_on || !close || !unload) {
        return ost::fail(-1, "a driver operation is missing");
    }
    initialize();
    std::int32_t count = 0;
    if (const obStatus status = enumerate(&count); status != obOK || count < 1) {
        return ost::fail(status, "enumeration answered " + std::to_string(status));
    }
    const obHandle handle = open(0, obOPEN_ACCEPT_VIRTUAL);
    if (handle < 0) return ost::fail(handle, "open answered " + std::to_string(handle));
    if (const obStatus status = bus_on(handle); status != obOK) return ost::fail(status, "bus on failed");
    if (const obStatus status = close(handle); status != obOK) return ost::fail(status, "close failed");
    if (const obStatus status = unload(); status != obOK) return ost::fail(status, "unload failed");
    return {};
}

// `args.at(0)` rounds of the driver library alone.
OST_SCENARIO(driver_reload_rounds) { return flat_over_rounds(std::stoi(args.at(0)), use_driver_once); }

// In the folder `args.at(0)`, which holds the vendor file, connects a CAN client of the
// simulated interface and disconnects it, each time in a newly loaded library, for
// `args.at(1)` rounds. 3: a round failed.
OST_SCENARIO(reload_rounds) {
    fs::current_path(args.at(0));
    const int rounds = std::stoi(args.at(1));
    for (int number = 1; number <= rounds; ++number) {
        if (const ost::Status done = ost_test::connect_once_and_unload(1, "CAN"); !done) {
            std::fprintf(stderr, "round %d: %s\n", number, done.error().message.c_str());
            return 3;
        }
    }
    return 0;
}

// A folder with the vendor file of the simulated interfaces, made the application's.
fs::path application_folder(const ost_test::TempDir& dir, const std::string& name) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    dir.write(name + "/ostrel_ostrel32.ini", ost_test::simulated_vendor_file);
    return folder;
}

// The limit only catches a process that never ends: each round loads both libraries,
// which is slow under the sanitizers and under wine on a busy machine.
constexpr auto process_limit = std::chrono::minutes(5);

TEST(LibraryReload, TheDriverLibraryLeavesNothingBehindWhenUnloaded) {
    const auto result = ost_test::run_scenario("driver_reload_rounds", {"50"}, process_limit);
    ASSERT_TRUE(result.exit_code.has_value()) << "did not end";
    EXPECT_EQ(*result.exit_code, 0);
}

// Processes that share the simulated world load and unload at the same time: every one
// of them ends normally, none in code of a library that it has unloaded already.
TEST(LibraryReload, ManyProcessesReloadingAtOnceAllEndNormally) {
    constexpr int processes = 12;
    constexpr int rounds = 10;
    const ost_test::TempDir dir;
    std::vector<platform::Process> started;
    for (int i = 0; i < processes; ++i) {
        auto process = ost_test::start_scenario(
            "reload_rounds", {application_folder(dir, "app" + std::to_string(i)).string(), std::to_string(rounds)});
        ASSERT_TRUE(process) << process.error().message;
        started.push_back(std::move(*process));
    }
    for (int i = 0; i < processes; ++i) {
        const std::optional<int> code = started[i].wait(process_limit);
        ASSERT_TRUE(code.has_value()) << "process " << i << " did not end";
        EXPECT_EQ(*code, 0) << "process " << i;
    }
}

}  // namespace
