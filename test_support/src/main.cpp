// The main() of every test program: runs a scenario when asked to, else the tests.
#include <gtest/gtest.h>

#include "test_support/scenario.hpp"

int main(int argc, char** argv) {
    if (auto code = ost_test::run_scenario_from_command_line(argc, argv)) return *code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
