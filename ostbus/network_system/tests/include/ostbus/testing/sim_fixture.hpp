#pragma once
// A fresh simulated world for each test, and the channels of its default interface.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"

namespace ostbus::testing {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(obsim_reset(nullptr), 0);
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

    static std::vector<obsim_call> calls(std::int32_t op) {
        std::vector<obsim_call> all(4096);
        const std::int32_t n = obsim_call_log(all.data(), static_cast<std::int32_t>(all.size()));
        std::vector<obsim_call> matching;
        for (std::int32_t i = 0; i < n; ++i) {
            if (all[i].op == op) matching.push_back(all[i]);
        }
        return matching;
    }
};

// Unloads the driver library when the test program ends, as the library's users do at
// process exit, so that its threads are joined.
class UnloadDriverAtExit : public ::testing::Environment {
public:
    void TearDown() override { NetworkSystem::instance().unload_driver(); }
};

}  // namespace ostbus::testing
