#pragma once
// A fresh simulated world for each test, and the channels of its default interface.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ostbus/network_system/network_system.hpp"
#include "test_support/sim_world_test.hpp"

namespace ostbus::testing {

class SimTest : public ost_test::SimWorldTest {
protected:
    void SetUp() override {
        SimWorldTest::SetUp();
        NetworkSystem::instance();  // sets the driver library up once
    }

public:
    // Channel `n` of the default interface (EAN 20-00000-01234-5, serial 12345); both
    // its channels are on one bus.
    static ChannelIdentity channel(std::uint32_t n) {
        ChannelFilter filter;
        filter.serial = 12345;
        filter.channel = n;
        auto found = NetworkSystem::instance().list_channels(filter);
        EXPECT_TRUE(found.has_value());
        EXPECT_EQ(found ? found->size() : 0u, 1u);
        return found && !found->empty() ? found->front() : ChannelIdentity{};
    }

    static BusTiming timing(double bit_rate, double sample_point = 0.875) {
        return BusTiming{bit_rate, sample_point, 0.001, 0.001};
    }

    static BusSettings classic(double bit_rate, double sample_point = 0.875) {
        BusSettings settings;
        settings.config = BusConfig::classic(timing(bit_rate, sample_point));
        return settings;
    }

    static std::vector<obsim_call> calls(std::int32_t op) { return ost_test::logged_calls(op); }
};

// Unloads the driver library when the test program ends, as the library's users do at
// process exit, so that its threads are joined.
class UnloadDriverAtExit : public ::testing::Environment {
public:
    void TearDown() override { NetworkSystem::instance().unload_driver(); }
};

}  // namespace ostbus::testing
