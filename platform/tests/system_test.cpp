#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/sync.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

OST_SCENARIO(exit_with) { return std::stoi(args.at(0)); }

TEST(Process, RunsAScenarioAndReportsItsExitCode) {
    EXPECT_EQ(ost_test::run_scenario("exit_with", {"7"}).exit_code, 7);
    EXPECT_EQ(ost_test::run_scenario("exit_with", {"0"}).exit_code, 0);
}

// The count follows the handles that the process opens and closes.
TEST(Process, CountsTheHandlesItHolds) {
    constexpr std::size_t opened = 5;
    const std::size_t before = platform::open_handle_count();
    std::vector<platform::Event> events;
    for (std::size_t i = 0; i < opened; ++i) {
        auto event = platform::Event::create();
        ASSERT_TRUE(event);
        events.push_back(std::move(*event));
    }
    const std::size_t holding = platform::open_handle_count();
    EXPECT_GE(holding, before + opened);
    events.clear();
    EXPECT_LE(platform::open_handle_count() + opened, holding);
}

TEST(Paths, WindowsDirectoryAndProgramDirectory) {
#ifndef _WIN32
    const auto previous = platform::environment("OSTREL_WINDOWS_DIR");
    ost_test::TempDir dir;
    platform::set_environment("OSTREL_WINDOWS_DIR", dir.path().string());
    EXPECT_EQ(platform::windows_directory(), dir.path());
    platform::set_environment("OSTREL_WINDOWS_DIR", std::nullopt);
    EXPECT_EQ(platform::windows_directory(), "/etc");
    platform::set_environment("OSTREL_WINDOWS_DIR", previous);
#else
    EXPECT_FALSE(platform::windows_directory().empty());
#endif
    EXPECT_TRUE(std::filesystem::exists(platform::executable_path()));
    EXPECT_EQ(platform::program_directory(), platform::executable_path().parent_path());
}

// Every test program starts its tests in an empty folder of its own that also stands for
// the system Windows directory, so no test meets this machine's own vendor file, in the
// system Windows directory or in the folder the program was started from.
TEST(TestMain, StartsTheTestsInAnEmptyFolderThatStandsForTheWindowsDirectory) {
    const std::filesystem::path here = std::filesystem::current_path();
    EXPECT_EQ(here.filename().string().rfind("ost-test-", 0), 0u) << here;
    EXPECT_FALSE(std::filesystem::exists(here / "ostrel_ostrel32.ini"));
#ifndef _WIN32
    EXPECT_EQ(platform::windows_directory(), here);
    EXPECT_FALSE(std::filesystem::exists(platform::windows_directory() / "ostrel32.ini"));
#endif
}

TEST(Thread, CarriesItsFullName) {
    std::string seen;
    auto thread = platform::start_thread("a-rather-long-thread-name-for-logs", [&] {
        seen = platform::current_thread_name();
    }, platform::ThreadPriority::Highest);
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(seen, "a-rather-long-thread-name-for-logs");
}

// A library thread that nobody waits for lets go of what its body held when it ends.
TEST(Thread, OfALibraryReleasesWhatItsBodyHeldWhenItEnds) {
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    auto thread = platform::LibraryThread::start("library-thread", [held = std::move(held), &ran] { ran = *held == 1; });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(ost_test::eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(ran.load());
    thread->let_go();
}

// Uses `depth` bytes of the stack, a page at a time, so that a stack smaller than that
// overflows.
std::size_t use_stack(std::size_t depth) {
    volatile char page[4096];
    page[0] = 1;
    page[sizeof page - 1] = 1;
    const std::size_t below = depth > sizeof page ? use_stack(depth - sizeof page) : 0;
    return below + static_cast<std::size_t>(page[0]);
}

TEST(Thread, StartedWithAStackSizeRunsABodyThatNeedsThatMuchAndIsJoined) {
    // 6 MiB is far more than a Windows thread's default 1 MiB stack.
    std::size_t pages = 0;
    std::string seen;
    auto thread = platform::start_thread("big-stack-thread", std::size_t{8} << 20, [&] {
        seen = platform::current_thread_name();
        pages = use_stack(std::size_t{6} << 20);
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->joinable());
    thread->join();
    EXPECT_FALSE(thread->joinable());
    EXPECT_EQ(pages, (std::size_t{6} << 20) / 4096);
    EXPECT_EQ(seen, "big-stack-thread");
}

TEST(SharedLibrary, ReportsAMissingLibrary) {
    auto library = platform::SharedLibrary::load(platform::shared_library_file_name("no_such_library_here"));
    EXPECT_FALSE(library);
}

}  // namespace
