#pragma once
// The test fixture of every suite that runs on the simulated driver: each test starts in
// a fresh world and leaves no injected driver status armed behind it.

#include <gtest/gtest.h>

#include "test_support/sim_world.hpp"

namespace ost_test {

class SimWorldTest : public ::testing::Test {
protected:
    // Replaces the world with a fresh one built from `configuration` (the built-in
    // default when null).
    static void reset_world(const char* configuration = nullptr) { ASSERT_EQ(obsim_reset(configuration), 0); }

    void SetUp() override { reset_world(); }
    void TearDown() override { obsim_clear_injections(); }
};

}  // namespace ost_test
