#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "platform/thread.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace {

OST_SCENARIO(exit_with) { return std::stoi(args.at(0)); }

TEST(Process, RunsAScenarioAndReportsItsExitCode) {
    EXPECT_EQ(ost_test::run_scenario("exit_with", {"7"}).exit_code, 7);
    EXPECT_EQ(ost_test::run_scenario("exit_with", {"0"}).exit_code, 0);
}

TEST(Paths, WindowsDirectoryAndProgramDirectory) {
#ifndef _WIN32
    ost_test::TempDir dir;
    platform::set_environment("OSTREL_WINDOWS_DIR", dir.path().string());
    EXPECT_EQ(platform::windows_directory(), dir.path());
    platform::set_environment("OSTREL_WINDOWS_DIR", std::nullopt);
    EXPECT_EQ(platform::windows_directory(), "/etc");
#else
    EXPECT_FALSE(platform::windows_directory().empty());
#endif
    EXPECT_TRUE(std::filesystem::exists(platform::executable_path()));
    EXPECT_EQ(platform::program_directory(), platform::executable_path().parent_path());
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
