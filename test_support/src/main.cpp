// The main() of every test program: runs a scenario when asked to, else the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

int main(int argc, char** argv) {
    // A scenario runs where its test put it, with the test's environment.
    if (auto code = ost_test::run_scenario_from_command_line(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    // No test reads this machine's own vendor file: the system Windows directory (where the
    // platform lets it be chosen) and the current directory, where the library looks
    // first, are an empty folder of this run until a test points them at its own.
    const ost_test::TempDir own_windows_directory;
    platform::set_environment("OSTREL_WINDOWS_DIR", own_windows_directory.path().string());
    std::error_code ignored;
    const std::filesystem::path started_in = std::filesystem::current_path(ignored);
    std::filesystem::current_path(own_windows_directory.path(), ignored);
    const int result = RUN_ALL_TESTS();
    std::filesystem::current_path(started_in, ignored);  // the folder can go only once left
    return result;
}
