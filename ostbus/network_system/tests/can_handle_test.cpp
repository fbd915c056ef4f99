// Opening channels with their bus timing, the read-back check, and batched reads.

#include <gtest/gtest.h>

#include "ostbus/network_system/can_handle.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "test_support/capture_log.hpp"
#include "test_support/wait.hpp"

namespace ostbus {
namespace {

using ost_test::CaptureLog;
using testing::SimTest;

// Drives channel opening and frame reading through NetworkSystem against a simulated driver,
// judging results by the returned handle and by the calls the driver recorded. The opening tests
// request a bus setting, then compare the arguments sent to the driver, the parameters read back,
// or the error and the count of handles left open. HandleReadTest instead keeps two channels on
// the bus at the same rate, so frames sent by one can be read in batches from the other. Simulator
// settings and injected errors must be in place before the call they are meant to affect.
class CanHandleTest : public SimTest {
protected:
    // An interface with one channel whose driver takes time quanta only.
    void use_quanta_driver() {
        ASSERT_EQ(obsim_reset(R"({"interfaces": [
            {"ean": "20-00000-01234-5", "serial": 12345, "channels": 2, "segment_params": false}]})"),
                  0);
    }
};

TEST_F(CanHandleTest, VirtualChannelOpensAtAnyRateWithoutBusParameters) {
    ChannelFilter virtual_only;
    virtual_only.ean = 0;
    auto ids = NetworkSystem::instance().list_channels(virtual_only);
    ASSERT_TRUE(ids && ids->size() == 2);
    obsim_clear_call_log();
    // The log was cleared just before, so the call checks below see only this open. The odd rate
    // is accepted because a virtual channel skips both setting the parameters and reading them
    // back.
    auto handle = NetworkSystem::instance().open_channel(classic(12345.6), ids->front(), {});
    ASSERT_TRUE(handle.has_value());
    // The caller passed no flags, so these bits were added by the open itself.
    EXPECT_EQ(handle->flags(), CanOpenFlags(0x220));
    EXPECT_EQ(handle->text(), fmt::format("virtual/0/0 hnd[{}]", handle->driver_handle()));
    EXPECT_TRUE(calls(OBSIM_SET_BUS_PARAMS).empty());
    EXPECT_TRUE(calls(OBSIM_SET_BUS_PARAMS_TQ).empty());
    EXPECT_TRUE(calls(OBSIM_GET_BUS_PARAMS).empty());
}

TEST_F(CanHandleTest, ClassicSegmentsReachTheDriver) {
    struct Case {
        double bit_rate;
        double sample_point;
        // The comparison starts at args + 1 to skip the handle, whose value is not fixed by the
        // test, and covers the six values after it.
        std::vector<std::int64_t> args;  // handle left out
    };
    // The sample point follows from the two segments plus one fixed sync quantum. With 13 and 2 it
    // is (1 + 13) / (1 + 13 + 2) = 14/16 = 0.875, and with 5 and 2 it is 6/8 = 0.75.
    const Case cases[] = {{250000, 0.875, {250000, 13, 2, 1, 1, 0}}, {1000000, 0.75, {1000000, 5, 2, 1, 1, 0}}};
    for (const Case& c : cases) {
        obsim_clear_call_log();
        auto handle = NetworkSystem::instance().open_channel(classic(c.bit_rate, c.sample_point), channel(0), {});
        ASSERT_TRUE(handle.has_value()) << c.bit_rate;
        const auto set = calls(OBSIM_SET_BUS_PARAMS);
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(std::vector<std::int64_t>(set[0].args + 1, set[0].args + 7), c.args);
        auto in_force = handle->bus_params();
        ASSERT_TRUE(in_force.has_value());
        EXPECT_EQ(in_force->config.nominal.bit_rate, c.bit_rate);
        EXPECT_DOUBLE_EQ(in_force->config.nominal.sample_point, c.sample_point);
        EXPECT_FALSE(in_force->config.is_fd());
    }
}

TEST_F(CanHandleTest, ExclusiveBusRefusesOpeningWithoutTheFlag) {
    CaptureLog log;
    BusSettings bus = classic(250000);
    bus.name = "bus-x";
    bus.exclusive = true;
    obsim_clear_call_log();
    // An exclusive bus has to be matched by the caller's own flag. The mismatch is caught before
    // the driver is asked to open anything, hence the empty call log, and the bus name appears in
    // the warning.
    auto refused = NetworkSystem::instance().open_channel(bus, channel(0), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DriverStatus(obERR_NO_ACCESS));
    EXPECT_TRUE(calls(OBSIM_OPEN_CHANNEL).empty());
    EXPECT_TRUE(log.contains(logging::Level::Warn, "ostbus",
                             "Bus Some(\"bus-x\") requires exclusive access, but exclusive flag not set"));

    auto granted = NetworkSystem::instance().open_channel(bus, channel(0), CanOpenFlags(CanOpenFlags::EXCLUSIVE));
    ASSERT_TRUE(granted.has_value());
    // The caller's flag is merged with the bits the open adds: 0x220 becomes 0x228.
    EXPECT_EQ(granted->flags(), CanOpenFlags(0x228));
}

TEST_F(CanHandleTest, TheRateInForceIsReadWithoutTakingTheChannelOrChangingIt) {
    NetworkSystem& network = NetworkSystem::instance();
    // The result has two layers: the outer one fails with a driver status, while the inner one is
    // empty when the query worked but no rate is in force.
    auto free = network.rate_in_force(channel(0));
    ASSERT_TRUE(free.has_value()) << to_string(free.error());
    EXPECT_FALSE(free->has_value());
    {
        // The handle lives only in this block, so its destruction at the closing brace frees the
        // channel for the query that follows.
        auto holder = network.open_channel(classic(250000, 0.875), channel(0), {});
        ASSERT_TRUE(holder.has_value());
        // Open but not on the bus yet, the channel's rate is not settled.
        auto opened = network.rate_in_force(channel(0));
        ASSERT_TRUE(opened.has_value());
        EXPECT_FALSE(opened->has_value());

        // Going on the bus is what settles the rate; the same query came back empty just before
        // this call.
        ASSERT_EQ(obBusOn(holder->driver_handle()), obOK);
        // Taken as a baseline, so that a handle the query opened and did not close would show up
        // in the later comparison.
        const std::int32_t handles = obsim_open_handle_count();
        auto held = network.rate_in_force(channel(0));
        ASSERT_TRUE(held.has_value());
        ASSERT_TRUE(held->has_value());
        EXPECT_EQ((*held)->nominal.bit_rate, 250000);
        EXPECT_DOUBLE_EQ((*held)->nominal.sample_point, 0.875);
        EXPECT_FALSE((*held)->is_fd());
        EXPECT_EQ(obsim_open_handle_count(), handles);
        // Read through the holder's own handle, to show that the query left its parameters as they
        // were.
        EXPECT_EQ(holder->bus_params()->config.nominal.bit_rate, 250000);
        // The other channel of the interface is free all the same.
        auto other = network.rate_in_force(channel(1));
        ASSERT_TRUE(other.has_value());
        EXPECT_FALSE(other->has_value());
    }
    auto released = network.rate_in_force(channel(0));
    ASSERT_TRUE(released.has_value());
    EXPECT_FALSE(released->has_value());

    BusSettings exclusive = classic(250000);
    exclusive.exclusive = true;
    // This handle stays alive to the end of the test, so the exclusive hold is still in place when
    // the rate is queried. The query then reports an error, not an empty rate.
    auto taken = network.open_channel(exclusive, channel(0), CanOpenFlags(CanOpenFlags::EXCLUSIVE));
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(obBusOn(taken->driver_handle()), obOK);
    auto refused = network.rate_in_force(channel(0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DriverStatus(obERR_NO_ACCESS));
}

TEST_F(CanHandleTest, RateOnlyApproximatedByTheClockOpensWithTimeQuanta) {
    use_quanta_driver();
    // 80 MHz cannot make 83333.3 bit/s exactly; the driver reports 83333.
    auto handle = NetworkSystem::instance().open_channel(classic(83333.3, 0.8), channel(0), {});
    ASSERT_TRUE(handle.has_value());
    const auto set = calls(OBSIM_SET_BUS_PARAMS_TQ);
    ASSERT_EQ(set.size(), 1u);
    // The quanta are 1 + 127 + 256 = 384 before the sample point and 96 after it, 480 in total,
    // giving 384/480 = 0.8. With a prescaler of 2, one bit lasts 960 clocks, and 80 MHz / 960 is
    // about 83333.33 bit/s.
    EXPECT_EQ(std::vector<std::int64_t>(set[0].args + 1, set[0].args + 7),
              (std::vector<std::int64_t>{480, 256, 96, 96, 127, 2}));
    auto in_force = handle->bus_params();
    ASSERT_TRUE(in_force.has_value());
    // The value read back is the driver's whole number, not the requested 83333.3, so the check
    // made while opening has to tolerate that 0.3 difference.
    EXPECT_EQ(in_force->config.nominal.bit_rate, 83333);
    EXPECT_DOUBLE_EQ(in_force->config.nominal.sample_point, 0.8);
}

TEST_F(CanHandleTest, SegmentDriverSettingAnotherRateFailsTheCheckAndClosesTheChannel) {
    // This is the same request as in the time quanta test, but with the fixture's default driver,
    // which is configured by segments. The handle is already open when the read-back fails, so the
    // open must close it before returning the error.
    auto handle = NetworkSystem::instance().open_channel(classic(83333.3, 0.8), channel(0), {});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), DriverStatus(obERR_PARAM));
    EXPECT_EQ(obsim_open_handle_count(), 0);
}

TEST_F(CanHandleTest, FdBusOpensWithFdFlagAndBothPhases) {
    use_quanta_driver();
    BusSettings bus;
    bus.config = BusConfig::fd(timing(500000, 0.8), timing(2000000, 0.75));
    auto handle = NetworkSystem::instance().open_channel(bus, channel(0), {});
    ASSERT_TRUE(handle.has_value());
    // No flag was passed in; the FD configuration alone adds 0x400 to the 0x220 of a classic open.
    EXPECT_EQ(handle->flags(), CanOpenFlags(0x620));
    auto in_force = handle->bus_params();
    ASSERT_TRUE(in_force.has_value());
    // Must hold before the data phase is dereferenced below, since a classic configuration has
    // none.
    ASSERT_TRUE(in_force->config.is_fd());
    EXPECT_EQ(in_force->config.nominal.bit_rate, 500000);
    EXPECT_EQ(in_force->config.data->bit_rate, 2000000);
}

TEST_F(CanHandleTest, DriverRefusingParametersFailsTheOpen) {
    // Injected ahead of the open so that it strikes while the parameters are being set. The
    // driver's status reaches the caller unchanged and the half-opened handle is closed.
    ASSERT_EQ(obsim_inject(OBSIM_SET_BUS_PARAMS, -1, -1, obERR_HARDWARE, 1), 0);
    auto handle = NetworkSystem::instance().open_channel(classic(250000), channel(0), {});
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), DriverStatus(obERR_HARDWARE));
    EXPECT_EQ(obsim_open_handle_count(), 0);
}

// Two handles on the two channels of one bus: one writes, the other reads.
class HandleReadTest : public SimTest {
protected:
    // The base setup has to run before any channel is opened. Both opens are checked before either
    // result is moved into its member.
    void SetUp() override {
        SimTest::SetUp();
        auto r = NetworkSystem::instance().open_channel(classic(250000), channel(0), {});
        auto w = NetworkSystem::instance().open_channel(classic(250000), channel(1), {});
        ASSERT_TRUE(r && w);
        reader.emplace(std::move(*r));
        writer.emplace(std::move(*w));
        ASSERT_EQ(obBusOn(reader->driver_handle()), obOK);
        ASSERT_EQ(obBusOn(writer->driver_handle()), obOK);
    }

    // The length code is passed separately from the bytes, so a test can send a code larger than
    // the data, such as 12 with 8 bytes.
    void write(std::uint32_t id, std::vector<std::uint8_t> data, std::uint32_t dlc, std::uint32_t flags) {
        ASSERT_EQ(obWrite(writer->driver_handle(), id, data.data(), dlc, flags), obOK);
    }

    // Optional because the fixture object is constructed before SetUp has opened the channels.
    std::optional<CanHandle> reader;
    std::optional<CanHandle> writer;
};

TEST_F(HandleReadTest, BatchHoldsEveryQueuedFrameWithMaskedFlagsAndAtMostEightClassicBytes) {
    write(0x100, {1, 2, 3}, 3, obMSG_STD);
    write(0x18FEF100, {1, 2, 3, 4, 5, 6, 7, 8}, 12, obMSG_EXT);  // large length code, 8 bytes
    std::vector<CanMessage> frames;
    // The two frames may arrive in separate batches, so they are collected over repeated reads.
    ASSERT_TRUE(ost_test::eventually([&] {
        auto batch = reader->read(10);
        // EXPECT is needed here because a gtest ASSERT cannot be used in a lambda that returns a
        // value.
        EXPECT_TRUE(batch.has_value());
        if (batch) frames.insert(frames.end(), batch->begin(), batch->end());
        return frames.size() >= 2;
    }));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 0x100u);
    EXPECT_EQ(frames[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(frames[0].flag, CanMsgFlags(CanMsgFlags::STD));
    // The length code is kept as sent, while the data is held to 8 bytes.
    EXPECT_EQ(frames[1].dlc, 12);
    EXPECT_EQ(frames[1].data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(frames[1].flag, CanMsgFlags(CanMsgFlags::EXT));
    // An empty queue gives an empty batch, not an error.
    auto empty = reader->read(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(HandleReadTest, LimitedBatchLeavesTheRestQueuedInOrder) {
    for (std::uint32_t id = 1; id <= 5; ++id) write(id, {1}, 1, 0);
    // Once the writer has sent them all, all five wait in the reader's queue.
    ASSERT_EQ(obWriteSync(writer->driver_handle(), 10000), obOK);
    std::vector<std::uint32_t> ids;
    // Five frames read at most two at a time come out as 2, 2 and 1, and the fourth read finds
    // nothing.
    for (const std::size_t expected : {2u, 2u, 1u, 0u}) {
        auto batch = reader->read(0, 2);
        ASSERT_TRUE(batch.has_value());
        ASSERT_EQ(batch->size(), expected);
        for (const CanMessage& frame : *batch) ids.push_back(frame.id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(HandleReadTest, FailureInsideABatchDropsTheFramesReadBefore) {
    write(1, {1}, 1, 0);
    write(2, {2}, 1, 0);
    write(3, {3}, 1, 0);
    // Waits until the reader has something pending, so the injected error meets a queue with
    // frames in it.
    ASSERT_TRUE(ost_test::eventually([&] {
        std::uint32_t status = 0;
        obReadStatus(reader->driver_handle(), &status);
        return (status & obSTAT_RX_PENDING) != 0;
    }));
    ASSERT_EQ(obsim_inject(OBSIM_READ, -1, -1, obERR_HARDWARE, 1), 0);
    auto batch = reader->read(100);
    // The result holds either a batch or an error, so a failed read hands over no partial batch.
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), DriverStatus(obERR_HARDWARE));
}

TEST_F(HandleReadTest, ClosingTwiceReportsTheInvalidHandle) {
    EXPECT_TRUE(reader->close().ok());
    // Closing resets the stored handle to -1, which is why the second close reports an invalid
    // handle instead of closing something again.
    EXPECT_EQ(reader->driver_handle(), -1);
    EXPECT_EQ(reader->close(), DriverStatus(obERR_INVHANDLE));
}

}  // namespace
}  // namespace ostbus
