// What the driver holds and leaves behind: the descriptors of closed handles, and the
// world's named shared objects once the processes that used it have gone. POSIX only:
// Windows has no such limit on handles and removes named objects with their last handle.

#ifndef _WIN32

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/system.hpp"
#include "sim_fixture.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace obtest;

namespace {

constexpr auto process_limit = std::chrono::seconds(60);

// The prefix of a world of a test's own, apart from the one the other tests use.
std::string own_prefix(const std::string& name) {
    return platform::environment("OSTREL_OBJECT_PREFIX").value_or("") + name + "-";
}

bool start_driver() {
    obInitializeLibrary();
    int32_t count = 0;
    return obEnumHardwareEx(&count) == obOK;
}

// The names in /dev/shm that begin with `prefix`.
std::vector<std::string> shared_objects(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// Kills a process and waits until it has ended, leaving it unreaped.
bool kill_unreaped(platform::Process& process) {
    process.kill();
    return ost_test::eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, process.pid(), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid != 0;
    }, process_limit);
}

class WorldUsers {
public:
    explicit WorldUsers(std::string prefix) : prefix_(std::move(prefix)) {}

    // A process that has opened the world and holds a handle in it; none when it failed.
    std::optional<platform::Process> start(const std::string& name) {
        const std::string path = (dir_.path() / name).string();
        auto process = ost_test::start_scenario("sim_world_user", {prefix_, path});
        if (!process ||
            !ost_test::eventually([&] { return std::filesystem::exists(path + ".ready"); }, process_limit)) {
            return std::nullopt;
        }
        return std::move(*process);
    }
    void stop(const std::string& name) { std::ofstream((dir_.path() / name).string() + ".stop").close(); }

private:
    std::string prefix_;
    ost_test::TempDir dir_;
};

}  // namespace

// In a world of its own, opens 127 handles with their receive events and closes them,
// round after round, with no more descriptors allowed than one round needs and a few.
OST_SCENARIO(sim_handle_rounds) {
    constexpr std::size_t per_round = 127;
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, platform::open_handle_count() + per_round + 32);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    if (!start_driver()) return 4;
    for (int round = 0; round < 5; ++round) {
        std::vector<obHandle> handles;
        for (std::size_t i = 0; i < per_round; ++i) {
            const obHandle h = obOpenChannel(ch_virt0, obOPEN_ACCEPT_VIRTUAL);
            if (h < 0) return 5;
            handles.push_back(h);
            platform::NativeHandle event{};
            if (obIoCtl(h, obIOCTL_GET_EVENTHANDLE, &event, sizeof event) != obOK) return 10 + round;
        }
        for (const obHandle h : handles) {
            if (obClose(h) != obOK) return 6;
        }
    }
    return 0;
}

TEST(Descriptors, ClosedHandlesGiveTheirDescriptorsBack) {
    EXPECT_EQ(ost_test::run_scenario("sim_handle_rounds", {own_prefix("rounds")}, process_limit).exit_code, 0);
}

// Uses the world of the prefix given with one handle on the bus, tells so by creating
// "<path>.ready", and ends without closing anything once "<path>.stop" exists (or is
// killed before).
OST_SCENARIO(sim_world_user) {
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    if (!start_driver() || open_on_bus(ch_real0) < 0) return 2;
    const std::string path = args.at(1);
    std::ofstream(path + ".ready").close();
    return ost_test::eventually([&] { return std::filesystem::exists(path + ".stop"); }, process_limit) ? 0 : 3;
}

TEST(SharedObjects, TheLastProcessToLetGoOfTheWorldRemovesIt) {
    const std::string prefix = own_prefix("left");
    WorldUsers users(prefix);

    // One process ends normally after the other was killed (and is left unreaped).
    auto killed = users.start("killed");
    auto last = users.start("last");
    ASSERT_TRUE(killed && last);
    EXPECT_FALSE(shared_objects(prefix).empty());
    ASSERT_TRUE(kill_unreaped(*killed));
    users.stop("last");
    EXPECT_EQ(last->wait(process_limit), 0);
    EXPECT_EQ(shared_objects(prefix), std::vector<std::string>{});

    // Every process of the world was killed: the next one to use it removes it when it ends.
    auto alone = users.start("alone");
    ASSERT_TRUE(alone);
    ASSERT_TRUE(kill_unreaped(*alone));
    auto next = users.start("next");
    ASSERT_TRUE(next);
    users.stop("next");
    EXPECT_EQ(next->wait(process_limit), 0);
    EXPECT_EQ(shared_objects(prefix), std::vector<std::string>{});
}

#endif
