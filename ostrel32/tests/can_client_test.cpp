// CAN clients through the RP1210 exports, against the simulated driver: connect,
// exchange frames between two clients of one bus, filters, echo, blocking reads,
// automatic bit rate, and a second process on the same device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "can/can_client.hpp"
#include "can_test_client.hpp"
#include "connect/client_table.hpp"
#include "connect/connect.hpp"
#include "connect/device_key.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "ostbus32/ostbus32.h"
#include "ostrel32/rp1210_api.hpp"
#include "process/process_state.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace ostrel32 {
namespace {

using namespace can_test;
using namespace std::chrono_literals;

class CanClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(obsim_reset(nullptr), 0);
        install_library();
    }
};

TEST_F(CanClientTest, TwoClientsOnOneBusExchangeStandardAndExtendedFrames) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    ASSERT_TRUE(is_client_id(b.id())) << b.id();
    limit_reads(a);
    limit_reads(b);

    ASSERT_EQ(command(3, b), 0);

    ASSERT_EQ(send(a, {0x00, 0x07, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}), 0);
    ASSERT_EQ(send(a, {0x01, 0x18, 0xFE, 0xF1, 0x00, 0xAA, 0xBB}), 0);
    ASSERT_EQ(send(a, {0x01, 0x00, 0x00, 0x00, 0x01}), 0);
    EXPECT_EQ(next_record(b), (Bytes{0x00, 0x07, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(next_record(b), (Bytes{0x01, 0x18, 0xFE, 0xF1, 0x00, 0xAA, 0xBB}));
    EXPECT_EQ(next_record(b), (Bytes{0x01, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(read(b, false).result, 0);

    // And back.
    ASSERT_EQ(command(3, a), 0);
    ASSERT_EQ(send(b, {0x00, 0x00, 0x42, 9}), 0);
    EXPECT_EQ(next_record(a), (Bytes{0x00, 0x00, 0x42, 9}));
}

// The last transmit-acknowledgement setting (I/O control 7) the driver was given for
// each of its handles.
std::map<std::int32_t, std::int64_t> driver_ack_settings() {
    std::vector<obsim_call> log(4096);
    log.resize(static_cast<std::size_t>(obsim_call_log(log.data(), static_cast<std::int32_t>(log.size()))));
    std::map<std::int32_t, std::int64_t> last;
    for (const obsim_call& c : log) {
        if (c.op == OBSIM_IO_CTL && c.status == obOK && c.args[1] == obIOCTL_SET_TXACK) last[c.handle] = c.args[3];
    }
    return last;
}

TEST_F(CanClientTest, EchoGivesTheSenderItsOwnFramesWithEchoByte) {
    obsim_clear_call_log();
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(a);
    limit_reads(b);
    ASSERT_EQ(command(3, a), 0);
    ASSERT_EQ(command(3, b), 0);
    // Without echo the driver is not asked to acknowledge the clients' frames.
    using Settings = std::map<std::int32_t, std::int64_t>;
    const Settings at_connect = driver_ack_settings();
    ASSERT_EQ(at_connect.size(), 2u);
    for (const auto& [handle, on] : at_connect) EXPECT_EQ(on, 0) << handle;

    ASSERT_EQ(command(16, a, {1}), 0);
    EXPECT_EQ(command(16, a, {2}), 144);
    Settings with_echo = driver_ack_settings();
    EXPECT_EQ(std::count_if(with_echo.begin(), with_echo.end(), [](const auto& s) { return s.second == 1; }), 1);

    ASSERT_EQ(send(a, {0x00, 0x01, 0x23, 7}), 0);
    EXPECT_EQ(next_record(a), (Bytes{0x01, 0x00, 0x01, 0x23, 7}));  // echo byte 1
    ASSERT_EQ(send(b, {0x00, 0x03, 0x21, 8}), 0);
    EXPECT_EQ(next_record(a), (Bytes{0x00, 0x00, 0x03, 0x21, 8}));  // echo byte 0
    EXPECT_EQ(next_record(b), (Bytes{0x00, 0x01, 0x23, 7}));        // no echo byte

    // Echo off again: the sender's own frames no longer come back.
    ASSERT_EQ(command(16, a, {0}), 0);
    for (const auto& [handle, on] : driver_ack_settings()) EXPECT_EQ(on, 0) << handle;
    ASSERT_EQ(send(a, {0x00, 0x01, 0x24}), 0);
    EXPECT_EQ(next_record(b), (Bytes{0x00, 0x01, 0x24}));
    EXPECT_EQ(read(a, false).result, 0);
}

TEST_F(CanClientTest, FiltersPassOrDiscardInclusiveOrExclusive) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    // Standard 0x120..0x12F and extended 0x18FEF1xx.
    ASSERT_EQ(command(5, b, {0, 0, 0, 0x07, 0xF0, 0, 0, 0x01, 0x20, 1, 0x1F, 0xFF, 0xFF, 0x00, 0x18, 0xFE, 0xF1, 0x00}),
              0);
    EXPECT_EQ(command(5, b, {0, 0, 0, 0x08, 0x00, 0, 0, 0, 0}), 144);  // mask beyond 11 bits
    EXPECT_EQ(command(5, b, {0, 0, 0}), 144);
    const Bytes std_in{0x00, 0x01, 0x2A}, std_out{0x00, 0x01, 0x30};
    const Bytes ext_in{0x01, 0x18, 0xFE, 0xF1, 0x55}, ext_out{0x01, 0x18, 0xFE, 0xF2, 0x55};
    const auto send_all = [&] {
        for (const Bytes& r : {std_out, std_in, ext_out, ext_in}) ASSERT_EQ(send(a, r), 0);
    };

    send_all();
    EXPECT_EQ(next_record(b), std_in);
    EXPECT_EQ(next_record(b), ext_in);

    ASSERT_EQ(command(26, b, {1}), 0);  // exclusive
    send_all();
    EXPECT_EQ(next_record(b), std_out);
    EXPECT_EQ(next_record(b), ext_out);

    // Discard all empties the entries: a frame that only the old entries passed stays
    // out, whether it meets the discard-all or the new extended-only entry.
    ASSERT_EQ(command(17, b), 0);
    ASSERT_EQ(command(26, b, {0}), 0);
    ASSERT_EQ(send(a, std_in), 0);
    ASSERT_EQ(command(5, b, {1, 0x1F, 0xFF, 0xFF, 0xFF, 0x18, 0xFE, 0xF2, 0x55}), 0);
    ASSERT_EQ(send(a, std_in), 0);
    ASSERT_EQ(send(a, ext_out), 0);
    EXPECT_EQ(next_record(b), ext_out);
    ASSERT_EQ(command(3, b), 0);
    ASSERT_EQ(send(a, std_out), 0);
    EXPECT_EQ(next_record(b), std_out);
}

TEST_F(CanClientTest, IdSizeDropsTheOtherFrameType) {
    Connected a(virtual_device, "CAN");
    Connected only_std(virtual_device, "CAN:CHANNEL=2,SAMPLELOCATION=87.5,SJW=1,IDSIZE=11");
    Connected only_ext(virtual_device, "CAN:CHANNEL=2,SAMPLELOCATION=87.5,SJW=1,IDSIZE=29");
    for (std::int16_t c : {only_std.id(), only_ext.id()}) {
        ASSERT_TRUE(is_client_id(c)) << c;
        limit_reads(c);
        ASSERT_EQ(command(3, c), 0);
    }
    ASSERT_EQ(send(a, {0x01, 0x00, 0x00, 0x01, 0x00}), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x00}), 0);
    EXPECT_EQ(next_record(only_std), (Bytes{0x00, 0x01, 0x00}));
    EXPECT_EQ(next_record(only_ext), (Bytes{0x01, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(read(only_std, false).result, 0);
    EXPECT_EQ(read(only_ext, false).result, 0);
}

TEST_F(CanClientTest, SendChecksAnswerTheirCodes) {
    Connected a(virtual_device, "CAN", 8);  // room for one 6-byte record (with its prefix)
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    EXPECT_EQ(send(a, {0x02, 0x01, 0x23}), 159);
    EXPECT_EQ(send(a, {0x01, 0, 0, 1}), 141);
    EXPECT_EQ(send(a, {0x00, 0x08, 0x00}), 159);                // 0x800 is not an 11-bit identifier
    EXPECT_EQ(send(a, {0x01, 0x20, 0x00, 0x00, 0x00}), 159);    // nor 0x20000000 a 29-bit one
    EXPECT_EQ(send(a, Bytes(14, 0)), 141);
    // A full transmit buffer answers 137 and loses nothing that was queued. A send goes
    // straight to the driver while nothing is queued; a driver that refuses for want of
    // room makes the records queue up.
    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_TXBUFOFL, 100), 0);
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) full = send(a, {0x00, 0x01, 0x23, 1, 2, 3}) == 137;
    EXPECT_TRUE(full);
    // The transmit thread drains the buffer; sends are taken again.
    EXPECT_TRUE(ost_test::eventually([&] { return send(a, {0x00, 0x01, 0x23}) == 0; }, 5s));
    obsim_clear_injections();
}

TEST_F(CanClientTest, TransmitRetriesAFullDriverBufferAndLosesTheDeviceOnAHardwareError) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    // A full driver buffer is retried until the frame is taken.
    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_TXBUFOFL, 3), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x01}), 0);
    EXPECT_EQ(next_record(b), (Bytes{0x00, 0x01, 0x01}));

    // Any other refusal while the device is open loses the frame and the device. The
    // transmit thread may still be finishing the record before, so the send may be queued
    // (and lost by the thread) or written at once (and answer the loss itself).
    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_HARDWARE, 1), 0);
    const std::int16_t refused = send(a, {0x00, 0x01, 0x02});
    EXPECT_TRUE(refused == 0 || refused == 142) << refused;
    EXPECT_TRUE(ost_test::eventually([&] { return send(a, {0x00, 0x01, 0x03}) == 142; }, 5s));
    EXPECT_EQ(read(a, false).result, -142);
    obsim_clear_injections();
}

// A send that the driver refuses on the caller's own thread, for any reason but a full
// buffer, answers the failure itself: the frame never goes out, the device is lost.
TEST_F(CanClientTest, ASendTheDriverRefusesAtOnceAnswersTheFailure) {
    for (const std::int32_t status : {obERR_HARDWARE, obERR_PARAM, obERR_INVHANDLE}) {
        SCOPED_TRACE(status);
        Connected a(virtual_device, "CAN");
        Connected c(virtual_device, "CAN");
        Connected b(virtual_device, "CAN:CHANNEL=2");
        limit_reads(b);
        ASSERT_EQ(command(3, b), 0);
        // Nothing is queued or being written: the send goes straight to the driver.
        ASSERT_EQ(send(a, {0x00, 0x01, 0x01}), 0);
        ASSERT_EQ(next_record(b), (Bytes{0x00, 0x01, 0x01}));
        ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, status, 1), 0);
        EXPECT_EQ(send(a, {0x00, 0x01, 0x02}), 142);
        EXPECT_EQ(send(a, {0x00, 0x01, 0x03}), 142);
        EXPECT_EQ(read(a, false).result, -142);
        // The next frame on the bus is another client's, sent after the refusal.
        ASSERT_EQ(send(c, {0x00, 0x02, 0x04}), 0);
        EXPECT_EQ(next_record(b), (Bytes{0x00, 0x02, 0x04}));
        obsim_clear_injections();
    }
}

TEST_F(CanClientTest, SendsWrittenAtOnceAndQueuedOnesLeaveInOrder) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    // The first sends go straight to the driver; a driver refusing for want of room makes
    // the next ones queue, and sends made while records are queued queue behind them.
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        if (i == 10) {
            ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_TXBUFOFL, 3), 0);
        }
        ASSERT_EQ(send(a, {0x00, 0x01, static_cast<std::uint8_t>(i)}), 0);
    }
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(next_record(b), (Bytes{0x00, 0x01, static_cast<std::uint8_t>(i)})) << i;
    }
    obsim_clear_injections();
}

TEST_F(CanClientTest, FirmwareVersionAndHardwareStatusOfAConnectedClient) {
    Connected a(virtual_device, "CAN");
    std::array<char, 17> api{}, dll{}, firmware{};
    firmware.fill('#');
    EXPECT_EQ(RP1210_ReadDetailedVersion(a, api.data(), dll.data(), firmware.data()), 0);
    EXPECT_EQ(std::string(dll.data()), "6.1.0.18");
    EXPECT_NE(std::string(firmware.data()).find('.'), std::string::npos) << firmware.data();
    std::array<char, 64> status{};
    EXPECT_EQ(RP1210_GetHardwareStatus(a, status.data(), 64, 0), 0);
    EXPECT_EQ(status[1], 1);  // one client on the device
    EXPECT_EQ(status[7], 1);  // a CAN client
}

TEST_F(CanClientTest, SecondClientAtAnotherRateOnTheSameBusIsRefused) {
    Connected first(physical_device, "CAN");
    ASSERT_TRUE(is_client_id(first.id())) << first.id();
    // One bus per channel and process: the same channel at another rate is refused.
    EXPECT_EQ(connect(physical_device, "CAN:BAUD=500"), 454);
    Connected same_rate(physical_device, "CAN:BAUD=250");
    EXPECT_TRUE(is_client_id(same_rate.id())) << same_rate.id();
    EXPECT_EQ(connect(physical_device, "CAN:CHANNEL=3"), 134);
    EXPECT_EQ(connect(physical_device, "CAN:CHANNEL=0"), 134);
    EXPECT_EQ(connect(physical_device, "CAN:TSEG1=5,TSEG2=2,SJW=1,SAMPLETIMES=1"), 143);
}

TEST_F(CanClientTest, AChannelThatCannotBeOpenedAnswersItsCodeAndLeavesNothingBehind) {
    struct Case {
        std::int32_t driver_status;
        std::int16_t code;
    };
    // A channel that fails for another reason than its bit timing is no bit-rate conflict:
    // the code names the driver's or the process's failure. A driver that failed inside
    // is not out of resources.
    for (const Case c : {Case{-31 /* obERR_NO_ACCESS: in use elsewhere */, 455}, Case{obERR_HARDWARE, 142},
                         Case{obERR_NOMEM, 133}, Case{obERR_INTERNAL, 142}}) {
        ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, -1, -1, c.driver_status, 1), 0);
        const std::int16_t refused = connect(virtual_device, "CAN");
        obsim_clear_injections();
        EXPECT_EQ(refused, c.code) << c.driver_status;
        if (is_client_id(refused)) RP1210_ClientDisconnect(refused);
        EXPECT_EQ(obsim_open_handle_count(), 0);
        // The channel is free again for the next client.
        Connected a(virtual_device, "CAN");
        EXPECT_TRUE(is_client_id(a.id())) << a.id();
    }
}

TEST_F(CanClientTest, ClientIdsAreHandedOutInTurn) {
    const std::int16_t first = connect(virtual_device, "CAN");
    ASSERT_TRUE(is_client_id(first)) << first;
    EXPECT_EQ(connect(virtual_device, "CAN:CHANNEL=9"), 134);  // uses up an id
    const std::int16_t second = connect(virtual_device, "CAN");
    EXPECT_EQ(second, first + 2);
    EXPECT_EQ(RP1210_ClientDisconnect(first), 0);
    EXPECT_EQ(RP1210_ClientDisconnect(first), 148);
    EXPECT_EQ(RP1210_ClientDisconnect(second), 0);
}

TEST(ClientTableTest, AnswersNoneAfter127ClientsAndReusesAFreedId) {
    ClientTable table;
    for (std::int32_t expected = 1; expected <= 127; ++expected) {
        const auto id = table.reserve_client_id();
        ASSERT_EQ(id, expected);
        table.insert_client(*id, Client{{}, nullptr, ReadTimeout::unlimited()});
    }
    EXPECT_EQ(table.reserve_client_id(), std::nullopt);
    {
        auto slot = table.find(5);
        std::lock_guard guard(slot->lock);
        slot->client.reset();
    }
    EXPECT_EQ(table.reserve_client_id(), 5);
}

TEST_F(CanClientTest, BlockingReadsEndOnTimeOutAndOnDisconnect) {
    Connected a(virtual_device, "CAN");
    ASSERT_EQ(command(215, a, {1, 100}), 0);  // 100 ms
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(a).result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    const std::int16_t b = connect(virtual_device, "CAN:CHANNEL=2");
    ASSERT_TRUE(is_client_id(b)) << b;
    std::atomic<bool> reading{false};
    std::atomic<int> result{1};
    std::thread reader([&] {
        reading = true;
        result = read(b).result;  // no time-out: only the disconnect ends it
    });
    ASSERT_TRUE(ost_test::eventually([&] { return reading.load(); }, 5s));
    std::this_thread::sleep_for(50ms);  // give the read time to block; either way it must end
    EXPECT_EQ(RP1210_ClientDisconnect(b), 0);
    reader.join();
    EXPECT_EQ(result.load(), -148);
}

TEST_F(CanClientTest, DeviceResetDisconnectsTheClient) {
    const std::int16_t a = connect(virtual_device, "CAN");
    ASSERT_TRUE(is_client_id(a)) << a;
    EXPECT_EQ(command(0, a), 0);
    EXPECT_EQ(send(a, {0x00, 0x01, 0x23}), 148);
    EXPECT_EQ(RP1210_ClientDisconnect(a), 148);
}

TEST_F(CanClientTest, ReceiveCanBeSwitchedOff) {
    Connected a(virtual_device, "CAN");
    Connected b(virtual_device, "CAN:CHANNEL=2");
    limit_reads(b);
    ASSERT_EQ(command(3, b), 0);
    ASSERT_EQ(command(18, b, {0}), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x11}), 0);
    ASSERT_EQ(command(18, b, {1}), 0);
    ASSERT_EQ(send(a, {0x00, 0x01, 0x22}), 0);
    // The first frame may still have arrived after receive was switched on again; the
    // second always arrives.
    Bytes r = next_record(b);
    if (r == Bytes{0x00, 0x01, 0x11}) r = next_record(b);
    EXPECT_EQ(r, (Bytes{0x00, 0x01, 0x22}));
}

TEST_F(CanClientTest, AutomaticBitRateFindsTheBusRate) {
    const TrafficAt500k traffic(0x321, 0x2);  // standard

    Connected a(physical_device, "CAN:BAUD=AUTO");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    // Until the rate is found the client neither sends nor reads.
    ASSERT_TRUE(ost_test::eventually([&] { return send(a, {0x00, 0x01, 0x23}) == 0; }, 10s));
    limit_reads(a);
    ASSERT_EQ(command(3, a), 0);
    EXPECT_EQ(next_record(a), (Bytes{0x00, 0x03, 0x21, 0x5A}));
    // The bus now runs at the detected rate: 250 kbit/s no longer joins it.
    EXPECT_EQ(connect(physical_device, "CAN:BAUD=250"), 454);
    Connected same_rate(physical_device, "CAN:BAUD=500");
    EXPECT_TRUE(is_client_id(same_rate.id())) << same_rate.id();
}

// Holds the first channel of the simulated interface at 500 kbit/s, says so with the file
// args[0], and lets go once the file args[1] exists (or after a minute).
OST_SCENARIO(hold_channel_at_500k) {
    if (args.size() != 2) return 2;
    int result = 0;
    {
        auto handle = open_at_500k(0);
        if (!handle) return 3;
        std::ofstream(args[0]) << "held";
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(args[1]) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        if (!std::filesystem::exists(args[1])) result = 4;
    }
    ostbus::NetworkSystem::instance().unload_driver();
    return result;
}

TEST_F(CanClientTest, AutomaticBitRateOnAChannelAnotherProcessHoldsTakesItsRate) {
    ost_test::TempDir dir;
    const auto held = dir.path() / "held";
    const auto done = dir.path() / "done";
    auto holder = ost_test::start_scenario("hold_channel_at_500k", {held.string(), done.string()});
    ASSERT_TRUE(holder) << holder.error().message;
    const auto release = [&] {
        std::ofstream(done) << "done";
        return holder->wait(30s);
    };
    if (!ost_test::eventually([&] { return std::filesystem::exists(held); }, 30s)) {
        release();
        FAIL() << "the other process did not take the channel";
    }
    {
        const TrafficAt500k traffic(0x321, 0x2);  // standard, on the other channel of the bus
        // The connect ends with the channel's rate taken: the client reads and sends at once,
        // without waiting for a channel that the other process keeps.
        Connected a(physical_device, "CAN:BAUD=AUTO");
        ASSERT_TRUE(is_client_id(a.id())) << a.id();
        EXPECT_EQ(send(a, {0x00, 0x01, 0x23}), 0);
        limit_reads(a);
        ASSERT_EQ(command(3, a), 0);
        EXPECT_EQ(next_record(a), (Bytes{0x00, 0x03, 0x21, 0x5A}));
        EXPECT_EQ(connection_speed(a).text, "500000");
    }
    const auto code = release();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

int second_process_client() {
    Connected c(virtual_device, "CAN");
    if (!is_client_id(c.id())) return 10;
    std::array<char, 64> status{};
    if (RP1210_GetHardwareStatus(c, status.data(), 64, 0) != 0) return 11;
    if (status[1] != 2 || status[7] != 2) return 12;  // both processes' clients counted
    // Stay connected until the frame has left: with echo on, the sender sees it come back.
    if (command(16, c, {1}) != 0 || command(3, c) != 0) return 14;
    if (send(c, {0x00, 0x04, 0x56, 0x01}) != 0) return 13;
    if (send(c, {0x00, 0x04, 0x57}) != 0) return 15;
    limit_reads(c);
    for (;;) {
        const Read r = read(c);
        if (r.result <= 0) return 16;
        if (r.record == Bytes{0x01, 0x00, 0x04, 0x57}) return 0;
    }
}

OST_SCENARIO(second_process_client) {
    install_library();
    const int result = second_process_client();
    ostbus::NetworkSystem::instance().unload_driver();
    return result;
}

TEST_F(CanClientTest, ASecondProcessConnectsToTheSameDevice) {
    Connected a(virtual_device, "CAN");
    ASSERT_TRUE(is_client_id(a.id())) << a.id();
    // A node on the other channel of the bus acknowledges the child's frames.
    Connected other_node(virtual_device, "CAN:CHANNEL=2");
    ASSERT_TRUE(is_client_id(other_node.id())) << other_node.id();
    limit_reads(a);
    ASSERT_EQ(command(3, a), 0);
    const auto child = ost_test::run_scenario("second_process_client", {}, 30s);
    ASSERT_TRUE(child.exit_code.has_value());
    EXPECT_EQ(*child.exit_code, 0);
    EXPECT_EQ(next_record(a), (Bytes{0x00, 0x04, 0x56, 0x01}));
}

}  // namespace
}  // namespace ostrel32
