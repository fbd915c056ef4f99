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

TEST(SharedLibrary, ReportsAMissingLibrary) {
    auto library = platform::SharedLibrary::load(platform::shared_library_file_name("no_such_library_here"));
    EXPECT_FALSE(library);
}

}  // namespace
