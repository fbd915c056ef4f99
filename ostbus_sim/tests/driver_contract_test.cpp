// The driver operations as the layers above rely on them, in one process.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/sync.hpp"
#include "sim_fixture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/scenario.hpp"
#include "test_support/wait.hpp"
#include "platform/system.hpp"

using namespace obtest;

namespace {

// Empty fixtures over the same World: they share its set-up and only sort the tests into groups
// that can be selected by name.
class Enumeration : public World {};
class Frames : public World {};
class Queues : public World {};
class BusParams : public World {};
class Control : public World {};

// Makes no expectation of its own: the status goes to the caller if `status` is given, and the
// value starts at 0.
uint64_t u64_item(int32_t channel, int32_t item, obStatus* status = nullptr) {
    uint64_t v = 0;
    const obStatus s = obGetChannelData(channel, item, &v, sizeof v);
    if (status) *status = s;
    return v;
}

// A failing call is reported here, but the test goes on with the value read.
uint32_t u32_item(int32_t channel, int32_t item) {
    uint32_t v = 0;
    EXPECT_EQ(obGetChannelData(channel, item, &v, sizeof v), obOK);
    return v;
}

}  // namespace

// A plain TEST without the World fixture, because it needs the library uninitialised. The reset to
// the default world gives the four channels counted at the end.
TEST(DriverLibrary, CallsBeforeInitialisationAreRefused) {
    ASSERT_EQ(obsim_reset(nullptr), obOK);
    obUnloadLibrary();
    int32_t count = -1;
    EXPECT_EQ(obGetNumberOfChannels(&count), obERR_NOTINITIALIZED);
    EXPECT_EQ(obOpenChannel(0, 0), obERR_NOTINITIALIZED);
    obInitializeLibrary();
    EXPECT_EQ(obGetNumberOfChannels(&count), obOK);
    EXPECT_EQ(count, 4);
    obUnloadLibrary();
}

TEST_F(Enumeration, DefaultWorldReportsItsChannels) {
    int32_t count = 0;
    ASSERT_EQ(obGetNumberOfChannels(&count), obOK);
    ASSERT_EQ(count, 4);

    struct Row {
        int32_t channel;
        uint64_t ean, serial;
        uint32_t card, on_card;
    };
    // Channel numbers run on across the interfaces, while the number on the card starts again at 0
    // for each. The first EAN is the text "20-00000-01234-5" of the built-in configuration, one
    // hexadecimal digit for each decimal one.
    const Row rows[] = {
        {0, 0x0002000000012345ull, 12345, 1, 0},
        {1, 0x0002000000012345ull, 12345, 1, 1},
        {2, 0, 0, 0, 0},
        {3, 0, 0, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.channel);
        EXPECT_EQ(u64_item(r.channel, obCHANNELDATA_CARD_UPC_NO), r.ean);
        EXPECT_EQ(u64_item(r.channel, obCHANNELDATA_CARD_SERIAL_NO), r.serial);
        EXPECT_EQ(u32_item(r.channel, obCHANNELDATA_CARD_NUMBER), r.card);
        EXPECT_EQ(u32_item(r.channel, obCHANNELDATA_CHAN_NO_ON_CARD), r.on_card);
    }

    int32_t clock[5] = {};
    ASSERT_EQ(obGetChannelData(0, obCHANNELDATA_CLOCK_INFO, clock, sizeof clock), obOK);
    // The clock is a fraction with a power of ten: 80 / 1 * 10^6 is 80 MHz.
    EXPECT_DOUBLE_EQ(clock[1] / static_cast<double>(clock[2]) * std::pow(10.0, clock[3]), 80e6);

    obBusParamLimits limits{};
    ASSERT_EQ(obGetChannelData(0, obCHANNELDATA_BUS_PARAM_LIMITS, &limits, sizeof limits), obOK);
    EXPECT_GT(limits.arbitration_max.prescaler, limits.arbitration_min.prescaler);

    char text[256];
    ASSERT_EQ(obGetChannelData(2, obCHANNELDATA_DEVDESCR_ASCII, text, sizeof text), obOK);
    EXPECT_STREQ(text, "Virtual CAN interface");
    char small[8];
    ASSERT_EQ(obGetChannelData(0, obCHANNELDATA_DEVDESCR_ASCII, small, sizeof small), obOK);
    // A text too long for the buffer is cut and still terminated, and the call succeeds: 8 bytes
    // hold "Simulat" and the zero.
    EXPECT_EQ(std::strlen(small), 7u);
}

// The default world has channels 0 to 3, so 4 is the first number past the end. A buffer that is
// missing or too small is a parameter error, unlike an unknown channel. A virtual channel opened
// without its flag is answered as if it did not exist.
TEST_F(Enumeration, BadRequestsAreRefused) {
    uint32_t v = 0;
    EXPECT_EQ(obGetChannelData(4, obCHANNELDATA_CARD_NUMBER, &v, sizeof v), obERR_NOTFOUND);
    EXPECT_EQ(obGetChannelData(-1, obCHANNELDATA_CARD_NUMBER, &v, sizeof v), obERR_NOTFOUND);
    EXPECT_EQ(obGetChannelData(0, obCHANNELDATA_CARD_SERIAL_NO, &v, sizeof v), obERR_PARAM);  // 8 bytes needed
    EXPECT_EQ(obGetChannelData(0, obCHANNELDATA_CARD_NUMBER, nullptr, 4), obERR_PARAM);
    EXPECT_EQ(obOpenChannel(9, 0), obERR_NOTFOUND);
    EXPECT_EQ(obOpenChannel(ch_virt0, 0), obERR_NOTFOUND);  // virtual needs ACCEPT_VIRTUAL
    EXPECT_EQ(obClose(42), obERR_INVHANDLE);
    EXPECT_EQ(obBusOn(-1), obERR_INVHANDLE);
}

TEST_F(Enumeration, ConfiguredWorldAndInterfacesPluggedAtRunTime) {
    start(R"({"interfaces": [
        {"description": "Card A", "ean": "23-12345-67890-1", "serial": 0, "card_number": 77, "channels": 1,
         "bus_param_limits": false, "firmware_version": 42, "bus_type": 3, "segment_params": false}]})");
    int32_t count = 0;
    ASSERT_EQ(obGetNumberOfChannels(&count), obOK);
    EXPECT_EQ(count, 1);
    // The 13 digits of "23-12345-67890-1" become 13 hexadecimal digits, with zeros in front.
    EXPECT_EQ(u64_item(0, obCHANNELDATA_CARD_UPC_NO), 0x0002312345678901ull);
    EXPECT_EQ(u64_item(0, obCHANNELDATA_CARD_SERIAL_NO), 0u);
    EXPECT_EQ(u32_item(0, obCHANNELDATA_CARD_NUMBER), 77u);
    obBusParamLimits limits{};
    // With bus_param_limits set to false the item is refused, even though the channel exists and
    // the buffer is large enough.
    EXPECT_EQ(obGetChannelData(0, obCHANNELDATA_BUS_PARAM_LIMITS, &limits, sizeof limits), obERR_NOT_SUPPORTED);

    const obHandle h = obOpenChannel(0, 0);
    ASSERT_GE(h, 0);
    uint32_t caps = 9, bus_type = 0;
    uint64_t firmware = 0;
    EXPECT_EQ(obGetHandleData(h, obHANDLEDATA_CAPABILITIES, &caps, 4), obOK);
    EXPECT_EQ(caps & obCAP_SEGMENT_PARAMS, 0u);
    EXPECT_EQ(obGetHandleData(h, obHANDLEDATA_BUS_TYPE, &bus_type, 4), obOK);
    EXPECT_EQ(bus_type, 3u);
    EXPECT_EQ(obGetHandleData(h, obHANDLEDATA_FIRMWARE_VERSION, &firmware, 8), obOK);
    EXPECT_EQ(firmware, 42u);

    // A new interface is seen after the next enumeration only.
    const int32_t added = obsim_add_interface(R"({"description": "Card B", "ean": 4660, "serial": 5, "channels": 2})");
    ASSERT_GE(added, 0);
    EXPECT_EQ(obGetNumberOfChannels(&count), obOK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(obEnumHardwareEx(&count), obOK);
    EXPECT_EQ(count, 3);
    // Card A has channel 0 only, so channels 1 and 2 are those of Card B. Its EAN was given as a
    // number and comes back unchanged, not coded digit by digit.
    EXPECT_EQ(u64_item(2, obCHANNELDATA_CARD_UPC_NO), 4660u);

    // Unplugging makes the open handle and the stale channel number fail.
    ASSERT_EQ(obsim_remove_interface(0), obOK);
    EXPECT_EQ(obBusOn(h), obERR_NOCARD);
    EXPECT_EQ(obOpenChannel(0, 0), obERR_NOCARD);
    // Closing still works with the interface gone; otherwise a program could not give the handle
    // back after an unplugging.
    EXPECT_EQ(obClose(h), obOK);
    EXPECT_EQ(obEnumHardwareEx(&count), obOK);
    EXPECT_EQ(count, 2);
}

// Runs in a child process, and its exit code tells the parent which step failed: 2 for the channel
// count, 3 for the serial number, 4 for wrong values. Three channels and serial 999 differ from
// the built-in four channels and serial 12345, so falling back to the default world would show.
OST_SCENARIO(sim_config_from_file) {
    // A world of its own, built from the file named by OSTBUS_SIM_CONFIG.
    platform::set_environment("OSTREL_OBJECT_PREFIX", args.at(0));
    // Both variables are set before the library is initialised, so that they are in place when the
    // world is looked up and built.
    platform::set_environment("OSTBUS_SIM_CONFIG", args.at(1));
    obInitializeLibrary();
    int32_t count = 0;
    if (obGetNumberOfChannels(&count) != obOK) return 2;
    uint64_t serial = 0;
    if (obGetChannelData(0, obCHANNELDATA_CARD_SERIAL_NO, &serial, 8) != obOK) return 3;
    return count == 3 && serial == 999 ? 0 : 4;
}

// Needs a process of its own: the environment applies to a whole process, and the other tests here
// work on a world built without the file.
TEST(DriverLibrary, WorldIsBuiltFromTheConfigurationFile) {
    ost_test::TempDir dir;
    const auto file = dir.write("sim.json", R"({"interfaces": [{"serial": 999, "ean": 1, "channels": 3}]})");
    // Extends the prefix of this process instead of replacing it, so the child's shared objects
    // have names apart from those used here, and runs with different prefixes stay apart as well.
    const std::string prefix = platform::environment("OSTREL_OBJECT_PREFIX").value_or("") + "cfg-";
    EXPECT_EQ(ost_test::run_scenario("sim_config_from_file", {prefix, file.string()}).exit_code, 0);
}

// One write gives two results: the frame at the other node and, since that node acknowledged it, a
// copy marked TXACK at the writer. The test then repeats this with several frames to check the
// order.
TEST_F(Frames, FrameReachesOtherNodesAndWriterGetsItsAcknowledgement) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    ASSERT_EQ(write(a, 0x18FEF100, {1, 2, 3}), obOK);

    auto got = read(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x18FEF100u);
    EXPECT_EQ(got->data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got->dlc, 3u);
    EXPECT_EQ(got->flags, obMSG_EXT);

    auto ack = read(a);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->id, 0x18FEF100u);
    EXPECT_EQ(ack->flags, obMSG_EXT | obMSG_TXACK);
    // Both copies describe the same moment on the bus, so their stamps must be equal and not just
    // close.
    EXPECT_EQ(ack->time, got->time);
    // Exactly one acknowledgement for one frame.
    EXPECT_FALSE(read(a));

    // Standard frames are marked STD; acknowledgements come in write order.
    for (uint32_t id = 1; id <= 5; ++id) ASSERT_EQ(write(a, id, {static_cast<uint8_t>(id)}, 0), obOK);
    const auto acks = drain(a);
    ASSERT_EQ(acks.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(acks[i].id, i + 1);
        EXPECT_EQ(acks[i].flags, obMSG_STD | obMSG_TXACK);
    }
    EXPECT_EQ(drain(b).size(), 5u);
}

// Three handles on one channel are a single node on the bus. The writer therefore gets no
// acknowledgement here, and the other two differ only in the echo setting: with it on, a handle
// sees the write as LOCAL_TXACK; without it, nothing.
TEST_F(Frames, OtherHandlesOfTheSameChannelGetTheLocalCopyWhenEchoIsOn) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle echo = open_on_bus(ch_real0);
    const obHandle quiet = open_on_bus(ch_real0);
    ASSERT_EQ(set_u32(echo, obIOCTL_SET_LOCAL_TXECHO, 1), obOK);

    ASSERT_EQ(write(a, 0x123, {9}), obOK);
    auto copy = read(echo);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->flags, obMSG_EXT | obMSG_LOCAL_TXACK);
    EXPECT_FALSE(read(quiet));
    EXPECT_FALSE(read(a)) << "no other node acknowledged";
}

// A node at the wrong rate cannot decode the frame: it gets an error frame in its place and does
// not acknowledge. On the virtual bus the same mismatch, 500000 against 125000, has no effect, and
// the writer gets its acknowledgement.
TEST_F(Frames, HandleAtAnotherBitRateSeesErrorFrames) {
    const obHandle a = open_on_bus(ch_real0, 500000);
    const obHandle wrong = open_on_bus(ch_real1, 250000);
    ASSERT_EQ(write(a, 0x100, {1, 2}), obOK);
    auto got = read(wrong);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->flags & obMSG_ERROR_FRAME);
    EXPECT_FALSE(read(a)) << "nobody at 500k acknowledged";

    // Virtual channels ignore bit rates.
    const obHandle v1 = open_on_bus(ch_virt0, 500000);
    const obHandle v2 = open_on_bus(ch_virt1, 125000);
    ASSERT_EQ(write(v1, 0x100, {1}), obOK);
    auto vgot = read(v2);
    ASSERT_TRUE(vgot);
    EXPECT_EQ(vgot->flags, obMSG_EXT);
    ASSERT_TRUE(read(v1));
}

TEST_F(Frames, SilentHandleListensButNeitherSendsNorAcknowledges) {
    const obHandle a = open_on_bus(ch_real0);
    // Opened with `false` so that it stays off the bus until the output mode is set. Joining first
    // would make it an ordinary, acknowledging node for a moment.
    const obHandle silent = open_on_bus(ch_real1, 250000, obOPEN_ACCEPT_VIRTUAL, false);
    ASSERT_EQ(obSetBusOutputControl(silent, obDRIVER_SILENT), obOK);
    ASSERT_EQ(obBusOn(silent), obOK);

    ASSERT_EQ(write(a, 0x10, {1}), obOK);
    EXPECT_TRUE(read(silent));
    EXPECT_FALSE(read(a)) << "a silent node does not acknowledge";

    // The write is accepted, yet nothing reaches the bus. Callers cannot tell from the status that
    // a silent handle sent nothing.
    ASSERT_EQ(write(silent, 0x11, {1}), obOK);
    EXPECT_FALSE(read(a));
    EXPECT_EQ(obSetBusOutputControl(silent, 2), obERR_PARAM);
}

// With `b` off the bus the writer is alone: its write succeeds, but no acknowledgement comes.
TEST_F(Frames, OffBusHandlesNeitherReceiveNorAcknowledge) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    ASSERT_EQ(obBusOff(b), obOK);
    ASSERT_EQ(write(a, 0x10, {1}), obOK);
    EXPECT_FALSE(read(b));
    EXPECT_FALSE(read(a));
}

TEST_F(Frames, WrittenFramesAreChecked) {
    const obHandle a = open_on_bus(ch_real0, 250000, obOPEN_ACCEPT_VIRTUAL);
    const obHandle large = open_on_bus(ch_real0, 250000, obOPEN_ACCEPT_VIRTUAL | obOPEN_ACCEPT_LARGE_DLC);
    const obHandle b = open_on_bus(ch_real1, 250000, obOPEN_ACCEPT_VIRTUAL | obOPEN_CAN_FD);
    // Longer than the longest length in the table, so the lengths tried with this buffer stay
    // inside it, including those that must be refused.
    const uint8_t data[64] = {1, 2, 3, 4, 5, 6, 7, 8};

    struct Case {
        const char* what;
        obHandle h;
        uint32_t id;
        const void* data;
        uint32_t dlc;
        uint32_t flags;
        obStatus expected;
    };
    // The identifiers lie one above their limits: 0x1FFFFFFF is the largest of 29 bits and 0x7FF
    // the largest of 11. For a classic frame, dlc is a length code that ends at 15, and codes
    // above 8 need the open flag. For an FD frame it is a byte count, where 12 exists and 13 does
    // not. obWrite is called directly because some cases need a null pointer together with a
    // length.
    const Case cases[] = {
        {"dlc 0 without data", a, 0x1, nullptr, 0, obMSG_EXT, obOK},
        {"data missing", a, 0x1, nullptr, 3, obMSG_EXT, obERR_PARAM},
        {"remote frame needs no data", a, 0x1, nullptr, 4, obMSG_EXT | obMSG_RTR, obOK},
        {"dlc 9 without ACCEPT_LARGE_DLC", a, 0x1, data, 9, obMSG_EXT, obERR_PARAM},
        {"dlc 12 with ACCEPT_LARGE_DLC", large, 0x1, data, 12, obMSG_EXT, obOK},
        {"dlc 16", large, 0x1, data, 16, obMSG_EXT, obERR_PARAM},
        {"29-bit identifier too large", a, 0x20000000, data, 1, obMSG_EXT, obERR_PARAM},
        {"11-bit identifier too large", a, 0x800, data, 1, 0, obERR_PARAM},
        {"FD frame on a classic handle", a, 0x1, data, 12, obMSG_EXT | obMSG_FDF, obERR_PARAM},
        {"FD frame of 12 bytes", b, 0x1, data, 12, obMSG_EXT | obMSG_FDF, obOK},
        {"FD length 13 does not exist", b, 0x1, data, 13, obMSG_EXT | obMSG_FDF, obERR_PARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(obWrite(c.h, c.id, c.data, c.dlc, c.flags), c.expected) << c.what;
    }
    // A classic frame with length code 12 carries 8 data bytes.
    auto frames = drain(b);
    // Takes the first match, which is the classic frame. The FD frame of 12 bytes also has dlc 12
    // but was written later, so a copy of it could only come further back.
    auto large_frame = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.dlc == 12; });
    ASSERT_NE(large_frame, frames.end());
    EXPECT_EQ(large_frame->data.size(), 8u);
}

TEST_F(Frames, TimeStampsAreMicrosecondsAndWrapAt32Bits) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    const obHandle ms = open_on_bus(ch_real1);
    ASSERT_EQ(set_u32(ms, obIOCTL_SET_TIMER_SCALE, 1000), obOK);

    ASSERT_EQ(write(a, 1, {}), obOK);
    const auto first = read(b);
    // A second handle on the same channel, so one write gives the same instant in both units. At
    // 5000000123 us the millisecond handle reads 5000000; multiplied by 1000 and subtracted in 32
    // bits this leaves 123, even though the microsecond stamp has already wrapped.
    const auto first_ms = read(ms);
    ASSERT_TRUE(first && first_ms);
    // The same instant in milliseconds (both are the low 32 bits of their unit).
    EXPECT_LT(static_cast<uint32_t>(first->time - first_ms->time * 1000u), 1000u);

    // Put the clock 200 ms below the wrap, then move it 400 ms on.
    const int64_t below_wrap = int64_t{0xFFFFFFFF} - first->time - 200000;
    // If the first stamp was 1000000, the offset is 4293767295 and the next stamp lands about
    // 200000 below the wrap, plus the time that has passed. The bound 0xFFF00000 lies about 1.05 s
    // below the wrap.
    ASSERT_EQ(obsim_set_clock_offset(below_wrap), obOK);
    ASSERT_EQ(write(a, 2, {}), obOK);
    const auto before = read(b);
    ASSERT_TRUE(before);
    EXPECT_GT(before->time, 0xFFF00000u);
    // The offset is absolute, so the earlier value is included again. 400 ms further on, the stamp
    // is about 200000, past the wrap and well under the bound of 1048576.
    ASSERT_EQ(obsim_set_clock_offset(below_wrap + 400000), obOK);
    ASSERT_EQ(write(a, 3, {}), obOK);
    const auto after = read(b);
    ASSERT_TRUE(after);
    EXPECT_LT(after->time, 0x00100000u);
}

TEST_F(Frames, ReceiveEventIsSignalledWhenFramesArrive) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    platform::NativeHandle event{};
    uint8_t too_small[2];
    EXPECT_EQ(obIoCtl(b, obIOCTL_GET_EVENTHANDLE, too_small, sizeof too_small), obERR_PARAM);
    ASSERT_EQ(obIoCtl(b, obIOCTL_GET_EVENTHANDLE, &event, sizeof event), obOK);
    // A zero timeout only polls: the event must not be signalled before there is a frame, or the
    // wait below would prove nothing.
    EXPECT_FALSE(platform::wait_one(event, std::chrono::milliseconds(0)).signalled());

    std::thread writer([&] {
        // Gives the main thread time to be asleep in its wait, the case of interest. If it is
        // late, the event is already signalled and the test passes all the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write(a, 0x55, {5});
    });
    // EXPECT and not ASSERT: leaving the test while `writer` is still joinable would end the
    // process through std::terminate.
    EXPECT_TRUE(platform::wait_one(event, std::chrono::seconds(5)).signalled());
    writer.join();
    auto got = read(b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x55u);

    // Closing the handle wakes a thread still waiting on its event.
    ASSERT_EQ(obClose(b), obOK);
    // This wait starts after the close, so the signal has to persist until someone waits and not
    // merely release threads waiting at that moment.
    EXPECT_TRUE(platform::wait_one(event, std::chrono::seconds(5)).signalled());
}

TEST_F(Frames, ReadWaitWaitsForAFrameOrTimesOut) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    obStatus status = obOK;
    EXPECT_FALSE(read(b, 10, &status));
    EXPECT_EQ(status, obERR_NOMSG);

    // Holds the writer back until its thread runs, so that the write falls close to the start of
    // the wait. Either order passes: the frame is already queued, or it ends the wait. The 10 s
    // limit is reached only on failure.
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go) std::this_thread::yield();
        write(a, 0x66, {6});
    });
    go = true;
    auto got = read(b, 10000, &status);
    writer.join();
    ASSERT_TRUE(got) << status;
    EXPECT_EQ(got->id, 0x66u);
}

TEST_F(Queues, TransmitQueueIsBoundedAndWriteSyncWaitsForIt) {
    // Left off the bus, so nothing leaves the transmit queue and it must fill up. The loop counts
    // the accepted frames instead of assuming a size, and the identifiers 0, 1, 2 and so on later
    // show their order.
    const obHandle a = open_on_bus(ch_real0, 250000, obOPEN_ACCEPT_VIRTUAL, false);
    const obHandle b = open_on_bus(ch_real1);
    int written = 0;
    obStatus s = obOK;
    while ((s = write(a, static_cast<uint32_t>(written), {1})) == obOK) ++written;
    EXPECT_EQ(s, obERR_TXBUFOFL);
    EXPECT_GT(written, 0);
    EXPECT_EQ(obWriteSync(a, 10), obERR_TIMEOUT);
    uint32_t status = 0;
    ASSERT_EQ(obReadStatus(a, &status), obOK);
    EXPECT_TRUE(status & obSTAT_TX_PENDING);

    // Joining the bus sends what was queued before. The same call that timed out above now
    // succeeds, and the other node has the accepted frames complete and in write order.
    ASSERT_EQ(obBusOn(a), obOK);
    EXPECT_EQ(obWriteSync(a, 1000), obOK);
    const auto frames = drain(b);
    ASSERT_EQ(frames.size(), static_cast<size_t>(written));
    for (int i = 0; i < written; ++i) EXPECT_EQ(frames[i].id, static_cast<uint32_t>(i));
}

TEST_F(Queues, ReceiveQueueOverrunIsMarked) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    // No acknowledgements, so that only the queue of `b` fills while `a` is left unread.
    ASSERT_EQ(set_u32(a, obIOCTL_SET_TXACK, 0), obOK);
    int sent = 0;
    for (; sent < 2000; ++sent) {
        ASSERT_EQ(write(a, static_cast<uint32_t>(sent), {1}), obOK);
        uint32_t status = 0;
        ASSERT_EQ(obReadStatus(b, &status), obOK);
        // Leaves before `sent` is raised. If the queue holds N frames, identifiers 0 to N-1 are
        // kept, the write of N sets the status, and `sent` is N, the number of frames kept.
        if (status & obSTAT_SW_OVERRUN) break;
    }
    ASSERT_LT(sent, 2000) << "the receive queue never overflowed";
    ASSERT_EQ(write(a, 0x7FE, {1}), obOK);  // lost as well
    const auto kept = drain(b);
    EXPECT_EQ(kept.size(), static_cast<size_t>(sent));
    // The loss came after this frame was stored, so it carries no mark. Queued frames are not
    // marked afterwards.
    EXPECT_FALSE(kept.back().flags & obMSG_SW_OVERRUN);

    // The first frame stored after the loss carries the mark; reading it clears the status.
    ASSERT_EQ(write(a, 0x7FF, {1}), obOK);
    uint32_t status = 0;
    ASSERT_EQ(obReadStatus(b, &status), obOK);
    // Emptying the queue did not clear the status, because none of the frames read carried the
    // mark.
    EXPECT_TRUE(status & obSTAT_SW_OVERRUN);
    const auto marked = read(b);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->id, 0x7FFu);
    EXPECT_TRUE(marked->flags & obMSG_SW_OVERRUN);
    ASSERT_EQ(obReadStatus(b, &status), obOK);
    EXPECT_FALSE(status & obSTAT_SW_OVERRUN);
}

TEST_F(Queues, OverrunStatusStaysForALossThatNoFrameCarriesYet) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    ASSERT_EQ(set_u32(a, obIOCTL_SET_TXACK, 0), obOK);
    uint32_t status = 0;
    // Fills the queue until a loss shows in the status; 2000 writes are the limit, so that a queue
    // that does not overflow fails the test instead of looping on.
    for (int sent = 0; !(status & obSTAT_SW_OVERRUN); ++sent) {
        ASSERT_LT(sent, 2000) << "the receive queue never overflowed";
        ASSERT_EQ(write(a, static_cast<uint32_t>(sent), {1}), obOK);
        ASSERT_EQ(obReadStatus(b, &status), obOK);
    }
    // Room for one frame: it takes the mark of the first loss, the next one is lost.
    ASSERT_TRUE(read(b));
    // This one takes the place just freed and carries the mark of the loss before it. The queue is
    // then full again, and 0x701 becomes a second loss that came too late for that mark.
    ASSERT_EQ(write(a, 0x700, {1}), obOK);
    ASSERT_EQ(write(a, 0x701, {1}), obOK);
    const auto kept = drain(b);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().id, 0x700u);
    EXPECT_TRUE(kept.back().flags & obMSG_SW_OVERRUN);
    // The marked frame has been read, but the status may be cleared only when no later loss is
    // waiting for a frame to carry it. Clearing it on any marked frame would hide the second loss.
    ASSERT_EQ(obReadStatus(b, &status), obOK);
    EXPECT_TRUE(status & obSTAT_SW_OVERRUN) << "the loss of 0x701 is told nowhere else";

    // The next frame kept carries it; reading that frame clears the status.
    ASSERT_EQ(write(a, 0x702, {1}), obOK);
    const auto marked = read(b);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->flags & obMSG_SW_OVERRUN);
    ASSERT_EQ(obReadStatus(b, &status), obOK);
    EXPECT_FALSE(status & obSTAT_SW_OVERRUN);
}

// Exclusion works in both directions, an exclusive open against a shared holder and a shared open
// against an exclusive one, and for each channel separately.
TEST_F(Queues, ExclusiveOpenIsRefusedWhileAnotherHandleHoldsTheChannel) {
    const obHandle shared = obOpenChannel(ch_real0, 0);
    ASSERT_GE(shared, 0);
    EXPECT_EQ(obOpenChannel(ch_real0, obOPEN_EXCLUSIVE), obERR_NO_ACCESS);
    const obHandle other = obOpenChannel(ch_real1, obOPEN_EXCLUSIVE);
    EXPECT_GE(other, 0) << "another channel is free";
    EXPECT_EQ(obOpenChannel(ch_real1, 0), obERR_NO_ACCESS);
    ASSERT_EQ(obClose(shared), obOK);
    // Must not be given the value that `shared` had. Otherwise the stale close below would succeed
    // and shut this handle instead of being refused.
    const obHandle exclusive = obOpenChannel(ch_real0, obOPEN_EXCLUSIVE);
    EXPECT_GE(exclusive, 0);
    EXPECT_EQ(obClose(shared), obERR_INVHANDLE) << "a closed handle stays closed";
}

TEST_F(BusParams, ParametersInForceAreReportedBack) {
    const obHandle h = obOpenChannel(ch_real0, 0);
    ASSERT_GE(h, 0);
    ASSERT_EQ(obSetBusParams(h, 250000, 13, 2, 1, 1, 0), obOK);
    int32_t rate = 0;
    // `sync` starts at 9, so reading 0 shows that the call wrote it.
    uint32_t t1 = 0, t2 = 0, sjw = 0, samples = 0, sync = 9;
    ASSERT_EQ(obGetBusParams(h, &rate, &t1, &t2, &sjw, &samples, &sync), obOK);
    EXPECT_EQ(rate, 250000);
    EXPECT_EQ(t1, 13u);
    EXPECT_EQ(t2, 2u);
    EXPECT_EQ(sjw, 1u);
    EXPECT_EQ(samples, 1u);
    EXPECT_EQ(sync, 0u);
    EXPECT_EQ(obSetBusParams(h, 0, 13, 2, 1, 1, 0), obERR_PARAM);
    EXPECT_EQ(obSetBusParams(h, 2000000, 13, 2, 1, 1, 0), obERR_PARAM);

    // 80 MHz / (prescaler 20 x 16 quanta) = 250 kbit/s.
    const obBusParamsTq nominal{16, 12, 2, 2, 1, 20};
    // The segments must add up to the quanta given: 1 for synchronisation + 1 prop + 12 phase1 + 2
    // phase2 = 16. Read back in the older form, t1 is prop and phase1 together, 13, and t2 is
    // phase2.
    ASSERT_EQ(obSetBusParamsTq(h, nominal), obOK);
    ASSERT_EQ(obGetBusParams(h, &rate, &t1, &t2, &sjw, &samples, &sync), obOK);
    EXPECT_EQ(rate, 250000);
    EXPECT_EQ(t1, 13u);
    EXPECT_EQ(t2, 2u);
    // With prop 5 the sum is 1 + 5 + 12 + 2 = 20 and not 16.
    const obBusParamsTq inconsistent{16, 12, 2, 2, 5, 20};
    EXPECT_EQ(obSetBusParamsTq(h, inconsistent), obERR_PARAM);
    // 80 MHz / (prescaler 4 x 10 quanta) = 2 Mbit/s, with 1 + 0 + 7 + 2 = 10 quanta. This rate is
    // refused as a nominal one above but allowed for the data phase.
    const obBusParamsTq data{10, 7, 2, 2, 0, 4};  // 2 Mbit/s
    EXPECT_EQ(obSetBusParamsFdTq(h, nominal, data), obERR_PARAM) << "not opened for FD";
    EXPECT_EQ(obGetBusParamsFd(h, &rate, &t1, &t2, &sjw), obERR_PARAM);

    const obHandle fd = obOpenChannel(ch_real1, obOPEN_CAN_FD);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(obSetBusParamsFdTq(fd, nominal, data), obOK);
    ASSERT_EQ(obGetBusParamsFd(fd, &rate, &t1, &t2, &sjw), obOK);
    EXPECT_EQ(rate, 2000000);
    EXPECT_EQ(t1, 7u);
    EXPECT_EQ(t2, 2u);
}

// What a handle reads back as its nominal bit rate.
int32_t rate_of(obHandle h) {
    int32_t rate = 0;
    // The caller may pass null for the values it does not need.
    EXPECT_EQ(obGetBusParams(h, &rate, nullptr, nullptr, nullptr, nullptr, nullptr), obOK);
    return rate;
}

TEST_F(BusParams, OneBitRatePerChannelWhileTheHandleThatSetItIsOpen) {
    const obHandle holder = open_on_bus(ch_real0, 500000);
    // Another handle of the channel cannot change the rate in use; it reads that rate back.
    const obHandle later = open_on_bus(ch_real0, 250000, obOPEN_ACCEPT_VIRTUAL, false);
    EXPECT_EQ(rate_of(later), 500000);
    const obBusParamsTq quanta{16, 12, 2, 2, 1, 20};  // 250 kbit/s at 80 MHz
    // Setting parameters while another handle holds the rate succeeds without effect, so only
    // reading back tells which rate is in force.
    EXPECT_EQ(obSetBusParamsTq(later, quanta), obOK);
    EXPECT_EQ(rate_of(later), 500000);
    ASSERT_EQ(obBusOff(holder), obOK);
    ASSERT_EQ(obSetBusParams(later, 250000, 13, 2, 1, 1, 0), obOK);
    EXPECT_EQ(rate_of(later), 500000) << "off the bus, the holder is still open";
    EXPECT_EQ(rate_of(holder), 500000);

    // Frames between the channel and a node at the rate in use pass; no error frames.
    ASSERT_EQ(obBusOn(holder), obOK);
    // From here on `later` has joined the bus as well, and so it keeps the rate after `holder` is
    // closed.
    ASSERT_EQ(obBusOn(later), obOK);
    const obHandle node = open_on_bus(ch_real1, 500000);
    ASSERT_EQ(write(later, 0x10, {1}), obOK);
    auto got = read(node);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, 0x10u);

    // The rate stays while any handle with init access that joined the bus is open ...
    ASSERT_EQ(obClose(holder), obOK);
    // Has init access but does not join the bus, so it holds no rate itself. Its first attempt is
    // ignored because `later` is still open; the second, after `later` is closed, takes effect.
    const obHandle third = obOpenChannel(ch_real0, 0);
    ASSERT_GE(third, 0);
    ASSERT_EQ(obSetBusParams(third, 250000, 13, 2, 1, 1, 0), obOK);
    EXPECT_EQ(rate_of(third), 500000);
    // ... but a handle without init access holds nothing.
    ASSERT_EQ(obClose(later), obOK);
    const obHandle listener = obOpenChannel(ch_real0, obOPEN_NO_INIT_ACCESS);
    ASSERT_GE(listener, 0);
    // On the bus, yet no holder: otherwise the next setting would be ignored as before.
    ASSERT_EQ(obBusOn(listener), obOK);
    ASSERT_EQ(obSetBusParams(third, 250000, 13, 2, 1, 1, 0), obOK);
    EXPECT_EQ(rate_of(third), 250000);
    EXPECT_EQ(rate_of(listener), 250000) << "the handles on the bus follow the new rate";
}

TEST_F(Queues, HandlesRunOutAtTheDriversLimit) {
    std::vector<obHandle> opened;
    obHandle h = 0;
    while ((h = obOpenChannel(ch_virt0, obOPEN_ACCEPT_VIRTUAL)) >= 0 && opened.size() < 10000) opened.push_back(h);
    // Had the loop stopped at its limit of 10000 instead, `h` would be a valid handle and this
    // would fail.
    EXPECT_EQ(h, obERR_NOHANDLES);
    EXPECT_GE(opened.size(), 256u);
    EXPECT_EQ(obsim_open_handle_count(), static_cast<int32_t>(opened.size()));
    ASSERT_EQ(obClose(opened.back()), obOK);
    EXPECT_GE(obOpenChannel(ch_real0, 0), 0) << "a closed handle is free again";
    // Only one handle had been given back, and the open on another channel took it: the limit is
    // shared by the channels.
    EXPECT_EQ(obOpenChannel(ch_real0, 0), obERR_NOHANDLES);
}

TEST_F(BusParams, HandleDataAndIoControls) {
    const obHandle h = obOpenChannel(ch_real0, 0);
    ASSERT_GE(h, 0);
    uint32_t caps = 0;
    ASSERT_EQ(obGetHandleData(h, obHANDLEDATA_CAPABILITIES, &caps, sizeof caps), obOK);
    EXPECT_TRUE(caps & obCAP_SEGMENT_PARAMS);
    int32_t clock[5] = {};
    EXPECT_EQ(obGetHandleData(h, obHANDLEDATA_CLOCK_INFO, clock, sizeof clock), obOK);
    uint32_t small = 0;
    EXPECT_EQ(obGetHandleData(h, obHANDLEDATA_FIRMWARE_VERSION, &small, sizeof small), obERR_PARAM);
    for (uint32_t function : {7u, 6u, 46u, 32u}) EXPECT_EQ(set_u32(h, function, 1), obOK) << function;
    // An unknown function has its own status, apart from the parameter error for a known function
    // with an unfit value, such as a timer scale of 0.
    EXPECT_EQ(set_u32(h, 999, 1), obERR_NOT_IMPLEMENTED);
    EXPECT_EQ(set_u32(h, obIOCTL_SET_TIMER_SCALE, 0), obERR_PARAM);
}

// Needs no fixture, as no channel or handle takes part. An unknown code is no error but gets a
// general text, and a short buffer gets a cut, terminated one: 4 bytes hold "Tim" and the zero.
TEST(DriverLibrary, ErrorTextsAndVersion) {
    char text[256];
    ASSERT_EQ(obGetErrorText(obERR_NO_ACCESS, text, sizeof text), obOK);
    EXPECT_STREQ(text, "Access denied");
    ASSERT_EQ(obGetErrorText(-1000, text, sizeof text), obOK);
    EXPECT_STREQ(text, "Unknown error");
    char tiny[4];
    ASSERT_EQ(obGetErrorText(obERR_TIMEOUT, tiny, sizeof tiny), obOK);
    EXPECT_STREQ(tiny, "Tim");
    const uint32_t version = obGetVersionEx(obVERSION_DRIVER);
    EXPECT_GT(version >> 8, 0u);
}

TEST_F(Control, InjectedStatusesHitTheNextMatchingCallOnly) {
    const obHandle a = obOpenChannel(ch_real0, 0);
    const obHandle b = obOpenChannel(ch_real1, 0);
    // The arguments are the operation, the channel, the item, the status to return and how many
    // calls it applies to; -1 matches any channel or item. Going on the bus on the other channel
    // does not use the injection up.
    ASSERT_EQ(obsim_inject(OBSIM_BUS_ON, ch_real1, -1, obERR_HARDWARE, 1), obOK);
    EXPECT_EQ(obBusOn(a), obOK);
    EXPECT_EQ(obBusOn(b), obERR_HARDWARE);
    EXPECT_EQ(obBusOn(b), obOK);

    // Matches by item on any channel: the request for the card number passes and leaves the count
    // alone, channels 0 and 1 use up the two refusals, and the next request succeeds.
    ASSERT_EQ(obsim_inject(OBSIM_GET_CHANNEL_DATA, -1, obCHANNELDATA_BUS_PARAM_LIMITS, obERR_NOT_SUPPORTED, 2), obOK);
    obBusParamLimits limits{};
    uint32_t card = 0;
    EXPECT_EQ(obGetChannelData(0, obCHANNELDATA_CARD_NUMBER, &card, 4), obOK);
    EXPECT_EQ(obGetChannelData(0, obCHANNELDATA_BUS_PARAM_LIMITS, &limits, sizeof limits), obERR_NOT_SUPPORTED);
    EXPECT_EQ(obGetChannelData(1, obCHANNELDATA_BUS_PARAM_LIMITS, &limits, sizeof limits), obERR_NOT_SUPPORTED);
    EXPECT_EQ(obGetChannelData(1, obCHANNELDATA_BUS_PARAM_LIMITS, &limits, sizeof limits), obOK);

    ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, -1, -1, obERR_NOCHANNELS, 1), obOK);
    EXPECT_EQ(obOpenChannel(ch_real0, 0), obERR_NOCHANNELS);
}

TEST_F(Control, ForcedBusOffStopsTheChannelUntilBusOn) {
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    // Works on the channel, not on a handle, so `b` learns of it only through its status. Going on
    // the bus again ends the state, with no obBusOff needed first.
    ASSERT_EQ(obsim_force_bus_off(ch_real1), obOK);
    uint32_t status = 0;
    ASSERT_EQ(obReadStatus(b, &status), obOK);
    EXPECT_TRUE(status & obSTAT_BUS_OFF);
    ASSERT_EQ(write(a, 1, {1}), obOK);
    EXPECT_FALSE(read(b));
    ASSERT_EQ(obBusOn(b), obOK);
    ASSERT_EQ(obReadStatus(b, &status), obOK);
    EXPECT_FALSE(status & obSTAT_BUS_OFF);
    ASSERT_EQ(write(a, 2, {1}), obOK);
    EXPECT_TRUE(read(b));
}

TEST_F(Control, CallLogRecordsOperationsWithTheirArguments) {
    // Drops what was logged before, so that the open below is entry 0.
    ASSERT_EQ(obsim_clear_call_log(), obOK);
    const obHandle h = obOpenChannel(ch_real0, 0x220);
    ASSERT_GE(h, 0);
    ASSERT_EQ(obSetBusParams(h, 250000, 13, 2, 1, 1, 0), obOK);
    EXPECT_FALSE(read(h));  // reads that find nothing are not logged

    std::vector<obsim_call> log(16);
    const int32_t n = obsim_call_log(log.data(), 16);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(log[0].op, OBSIM_OPEN_CHANNEL);
    EXPECT_EQ(log[0].args[0], ch_real0);
    EXPECT_EQ(log[0].args[1], 0x220);
    // For an open, the logged status is what the call returned, here the new handle.
    EXPECT_EQ(log[0].status, h);
    EXPECT_EQ(log[1].op, OBSIM_SET_BUS_PARAMS);
    EXPECT_EQ(log[1].handle, h);
    EXPECT_EQ(log[1].channel, ch_real0);
    // Built with the logged count, so a missing or surplus argument fails the comparison. The
    // handle comes first, then the parameters in call order.
    const std::vector<int64_t> args(log[1].args, log[1].args + log[1].arg_count);
    EXPECT_EQ(args, (std::vector<int64_t>{h, 250000, 13, 2, 1, 1, 0}));
}

TEST_F(Control, WireTimingKeepsFramesApartByTheirLengthOnTheWire) {
    // Starts a world with wire timing on bus 0, which both channels share. The handles are opened
    // only afterwards, since they belong to the new world.
    start(R"({"interfaces": [{"ean": 1, "serial": 1, "channels": 2, "buses": [0, 0]}],
              "buses": [{"wire_timing": true}]})");
    const obHandle a = open_on_bus(0, 125000);
    const obHandle b = open_on_bus(1, 125000);
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) ASSERT_EQ(write(a, static_cast<uint32_t>(i), {1, 2, 3, 4, 5, 6, 7, 8}), obOK);
    // Forty frames of 1048 us take about 42 ms, so 10 s is ample. Without this wait the transmit
    // queue could still hold frames when reading starts.
    ASSERT_EQ(obWriteSync(a, 10000), obOK);
    std::vector<Frame> frames;
    ASSERT_TRUE(ost_test::eventually([&] {
        // Collects over several rounds, because one drain may come before the last frames have
        // arrived. The gaps checked below are unsigned differences, which stay right if the time
        // stamp wraps in between.
        for (auto& f : drain(b)) frames.push_back(f);
        return frames.size() == static_cast<size_t>(count);
    }));
    // 29-bit identifier and 8 data bytes: 131 bits, 1048 us at 125 kbit/s.
    for (int i = 1; i < count; ++i) EXPECT_GE(frames[i].time - frames[i - 1].time, 1048u) << i;
}
