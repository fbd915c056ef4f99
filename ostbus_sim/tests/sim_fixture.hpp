#pragma once
// Shared helpers of the driver contract tests: a fresh simulated world per test and
// small wrappers that keep the tests about behaviour rather than out-parameters.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "test_support/sim_world_test.hpp"

namespace obtest {

// Default world: channels 0 and 1 on interface 0 (bus 0), channels 2 and 3 on the
// virtual interface (bus 1).
inline constexpr int32_t ch_real0 = 0;
inline constexpr int32_t ch_real1 = 1;
inline constexpr int32_t ch_virt0 = 2;
inline constexpr int32_t ch_virt1 = 3;

struct Frame {
    uint32_t id = 0;
    std::vector<uint8_t> data;
    uint32_t dlc = 0;
    uint32_t flags = 0;
    uint32_t time = 0;
};

inline std::optional<Frame> read(obHandle h, std::optional<uint32_t> wait_ms = std::nullopt,
                                 int32_t* status_out = nullptr) {
    Frame f;
    uint8_t buffer[64] = {};
    const obStatus s = wait_ms ? obReadWait(h, &f.id, buffer, &f.dlc, &f.flags, &f.time, *wait_ms)
                               : obRead(h, &f.id, buffer, &f.dlc, &f.flags, &f.time);
    if (status_out) *status_out = s;
    if (s != obOK) return std::nullopt;
    const uint32_t n = (f.flags & obMSG_FDF) ? f.dlc : (f.dlc < 8 ? f.dlc : 8);
    f.data.assign(buffer, buffer + n);
    return f;
}

inline std::vector<Frame> drain(obHandle h) {
    std::vector<Frame> frames;
    while (auto f = read(h)) frames.push_back(*f);
    return frames;
}

inline obStatus set_u32(obHandle h, uint32_t function, uint32_t value) {
    return obIoCtl(h, function, &value, sizeof value);
}

// Opens a channel, sets its bit rate (16 quanta, 87.5 %) and the usual I/O controls,
// and goes on the bus unless told otherwise.
inline obHandle open_on_bus(int32_t channel, int32_t bit_rate = 250000, int32_t flags = obOPEN_ACCEPT_VIRTUAL,
                            bool bus_on = true) {
    const obHandle h = obOpenChannel(channel, flags);
    EXPECT_GE(h, 0) << "open channel " << channel;
    if (h < 0) return h;
    EXPECT_EQ(obSetBusParams(h, bit_rate, 13, 2, 1, 1, 0), obOK);
    EXPECT_EQ(set_u32(h, obIOCTL_SET_TXACK, 1), obOK);
    EXPECT_EQ(set_u32(h, obIOCTL_SET_TIMER_SCALE, 1), obOK);
    if (bus_on) {
        EXPECT_EQ(obBusOn(h), obOK);
    }
    return h;
}

inline obStatus write(obHandle h, uint32_t id, std::vector<uint8_t> data, uint32_t flags = obMSG_EXT) {
    return obWrite(h, id, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), flags);
}

// A fresh world with the driver library set up and its channels enumerated.
class World : public ost_test::SimWorldTest {
protected:
    void start(const char* config = nullptr) {
        reset_world(config);
        obInitializeLibrary();
        int32_t count = 0;
        ASSERT_EQ(obEnumHardwareEx(&count), obOK);
    }
    void SetUp() override { start(); }
    void TearDown() override {
        SimWorldTest::TearDown();
        obUnloadLibrary();
    }
};

}  // namespace obtest
