// Frames through the driver library (the simulated one).

#include <gtest/gtest.h>

#include <vector>

#include "ostbus/driver_io.hpp"
#include "ostbus32/obsim.h"

using namespace ostbus;

namespace {

// Sends frames from one channel of the simulated interface to another and checks what the reading
// side gets. Before each test the fixture rebuilds the default world, enumerates it, because
// channel numbers come from the last enumeration, and puts two handles on the bus. Tests write on
// the first handle and read on the second, through a TimestampExtender that widens the driver's
// 32-bit stamps to 64 bits.
class DriverIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(obsim_reset(nullptr), obOK);
        obInitializeLibrary();
        int32_t count = 0;
        ASSERT_EQ(obEnumHardwareEx(&count), obOK);
        for (obHandle* h : {&a, &b}) {
            *h = obOpenChannel(h == &a ? 0 : 1, 0);
            ASSERT_GE(*h, 0);
            // One microsecond per tick instead of the default millisecond; the wrap test reckons
            // its clock offsets in microseconds.
            uint32_t one = 1;
            ASSERT_EQ(obIoCtl(*h, obIOCTL_SET_TIMER_SCALE, &one, 4), obOK);
            ASSERT_EQ(obBusOn(*h), obOK);
        }
    }
    void TearDown() override { obUnloadLibrary(); }

    obHandle a = -1;
    obHandle b = -1;
};

}  // namespace

TEST_F(DriverIo, ShortFrameNeverReachesTheDriver) {
    // The calls of SetUp would be in the log too; once it is emptied, a count of 0 shows the
    // refusal came before any driver call.
    ASSERT_EQ(obsim_clear_call_log(), obOK);
    const CanMessage short_frame{0x100, {1, 2}, 3, CanMsgFlags(CanMsgFlags::EXT), 0};
    EXPECT_EQ(write_frame(a, short_frame), DriverStatus(obERR_PARAM));
    std::vector<obsim_call> log(8);
    EXPECT_EQ(obsim_call_log(log.data(), 8), 0);

    const CanMessage empty{0x101, {}, 0, CanMsgFlags(CanMsgFlags::EXT), 0};
    EXPECT_TRUE(write_frame(a, empty).ok());
    const CanMessage large{0x102, {1, 2, 3, 4, 5, 6, 7, 8}, 8, CanMsgFlags(CanMsgFlags::EXT), 0};
    EXPECT_TRUE(write_frame(a, large).ok());

    TimestampExtender clock;
    auto first = read_frame(b, std::nullopt, clock);
    ASSERT_TRUE(first);
    EXPECT_TRUE(same_frame(*first, empty));
    auto second = read_frame(b, 100, clock);
    ASSERT_TRUE(second);
    EXPECT_TRUE(same_frame(*second, large));
    auto none = read_frame(b, 0, clock);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), DriverStatus(obERR_NOMSG));
}

TEST_F(DriverIo, TimeStampsKeepRisingAcrossTheWrapOfTheDriverClock) {
    const CanMessage frame{0x1, {}, 0, CanMsgFlags(CanMsgFlags::EXT), 0};
    ASSERT_TRUE(write_frame(a, frame).ok());
    // The probe has its own extender, so that its low stamp is no reference for the stamps near
    // the top of the range.
    TimestampExtender probe_clock;
    auto probe = read_frame(b, std::nullopt, probe_clock);
    ASSERT_TRUE(probe);

    // Put the driver's clock 200 ms before its wrap, then 200 and 600 ms after it.
    const int64_t before_wrap = int64_t{0xFFFFFFFF} - static_cast<int64_t>(probe->timestamp) - 200000;
    TimestampExtender clock;
    std::vector<uint64_t> stamps;
    for (int64_t offset : {before_wrap, before_wrap + 400000, before_wrap + 800000}) {
        ASSERT_EQ(obsim_set_clock_offset(offset), obOK);
        ASSERT_TRUE(write_frame(a, frame).ok());
        auto got = read_frame(b, std::nullopt, clock);
        ASSERT_TRUE(got);
        stamps.push_back(got->timestamp);
    }
    EXPECT_LT(stamps[0], uint64_t{1} << 32);
    EXPECT_GE(stamps[1], uint64_t{1} << 32);
    EXPECT_LT(stamps[0], stamps[1]);
    EXPECT_LT(stamps[1], stamps[2]);
    // The offsets put the stamps 400 ms apart; the bound leaves time for slow runs but not for an
    // extra lap of about 4295 s.
    EXPECT_LT(stamps[1] - stamps[0], 2'000'000u);
}
