// The driver operations between two processes that share the simulated hardware.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/named.hpp"
#include "platform/sync.hpp"
#include "platform/system.hpp"
#include "sim_fixture.hpp"
#include "test_support/scenario.hpp"
#include "test_support/wait.hpp"
#include "world.hpp"

using namespace obtest;

namespace {

constexpr uint32_t stop_id = 0x7FF;

// Waits on a handle's receive event until a received frame (not an acknowledgement or
// error frame) comes, or the limit passes.
std::optional<Frame> next_received(obHandle h, platform::NativeHandle event, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        while (auto f = read(h)) {
            if (!(f->flags & (obMSG_TXACK | obMSG_ERROR_FRAME))) return f;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return std::nullopt;
        platform::wait_one(event, std::chrono::duration_cast<std::chrono::nanoseconds>(end - now));
    }
}

}  // namespace

// Answers every frame on the channel given with the identifier plus one, until the
// stop identifier comes.
OST_SCENARIO(sim_echo_peer) {
    obInitializeLibrary();
    int32_t count = 0;
    if (obEnumHardwareEx(&count) != obOK) return 2;
    const obHandle h = open_on_bus(std::stoi(args.at(0)));
    platform::NativeHandle event{};
    if (h < 0 || obIoCtl(h, obIOCTL_GET_EVENTHANDLE, &event, sizeof event) != obOK) return 3;
    for (;;) {
        auto f = next_received(h, event, std::chrono::seconds(30));
        if (!f) return 4;
        if (f->id == stop_id) break;
        if (obWrite(h, f->id + 1, f->data.data(), f->dlc, f->flags & obMSG_EXT) != obOK) return 5;
    }
    obUnloadLibrary();
    return 0;
}

// Holds the channel given with the open flags given until the stop identifier comes.
OST_SCENARIO(sim_holding_peer) {
    obInitializeLibrary();
    int32_t count = 0;
    if (obEnumHardwareEx(&count) != obOK) return 2;
    const obHandle h = open_on_bus(std::stoi(args.at(0)), 250000, std::stoi(args.at(1)));
    if (h < 0) return 3;
    for (;;) {
        auto f = read(h, 60000);
        if (!f) return 4;
        if (f->id == stop_id) return 0;
    }
}

// Writes one frame with the identifier given on the channel given, then ends.
OST_SCENARIO(sim_one_frame_writer) {
    obInitializeLibrary();
    int32_t count = 0;
    if (obEnumHardwareEx(&count) != obOK) return 2;
    const obHandle h = open_on_bus(std::stoi(args.at(0)));
    if (h < 0) return 3;
    if (write(h, static_cast<uint32_t>(std::stoul(args.at(1))), {}, 0) != obOK) return 4;
    obUnloadLibrary();
    return 0;
}

class CrossProcess : public World {
protected:
    platform::Process start_peer(const std::string& name, const std::vector<std::string>& args) {
        auto child = ost_test::start_scenario(name, args);
        EXPECT_TRUE(child.has_value());
        EXPECT_TRUE(ost_test::eventually([] { return obsim_open_handle_count() >= 1; }));
        return std::move(*child);
    }
};

TEST_F(CrossProcess, FramesTravelBothWaysAndWakeTheReceiveEvent) {
    const obHandle h = open_on_bus(ch_real0);
    platform::NativeHandle event{};
    ASSERT_EQ(obIoCtl(h, obIOCTL_GET_EVENTHANDLE, &event, sizeof event), obOK);
    auto peer = start_peer("sim_echo_peer", {"1"});
    ASSERT_TRUE(ost_test::eventually([] { return obsim_open_handle_count() == 2; }));
    ASSERT_TRUE(ost_test::eventually([&] {
        uint32_t status = 0;
        return obReadStatus(h, &status) == obOK;
    }));

    for (uint32_t id : {0x100u, 0x200u}) {
        // The peer may not be on the bus yet: repeat until it answers.
        std::optional<Frame> answer;
        ASSERT_TRUE(ost_test::eventually([&] {
            EXPECT_EQ(write(h, id, {1, 2, 3}), obOK);
            answer = next_received(h, event, std::chrono::milliseconds(200));
            return answer.has_value();
        }));
        EXPECT_EQ(answer->id, id + 1);
        EXPECT_EQ(answer->data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(answer->flags, obMSG_EXT);
    }
    // The peer acknowledges our frames.
    ASSERT_EQ(write(h, 0x300, {}), obOK);
    std::optional<Frame> ack;
    ASSERT_TRUE(ost_test::eventually([&] {
        while (auto f = read(h)) {
            if (f->flags & obMSG_TXACK) ack = f;
        }
        return ack.has_value() && ack->id == 0x300;
    }));

    ASSERT_EQ(write(h, stop_id, {}), obOK);
    EXPECT_EQ(peer.wait(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(ost_test::eventually([] { return obsim_open_handle_count() == 1; }));
}

TEST_F(CrossProcess, ExclusiveUseHoldsAcrossProcessesAndDeadHoldersAreReaped) {
    auto peer = start_peer("sim_holding_peer", {"0", "0"});
    EXPECT_EQ(obOpenChannel(ch_real0, obOPEN_EXCLUSIVE), obERR_NO_ACCESS);
    const obHandle shared = obOpenChannel(ch_real0, 0);
    EXPECT_GE(shared, 0);
    ASSERT_EQ(obClose(shared), obOK);

    peer.kill();
    peer.wait(std::chrono::seconds(10));
    obHandle exclusive = -1;
    ASSERT_TRUE(ost_test::eventually([&] { return (exclusive = obOpenChannel(ch_real0, obOPEN_EXCLUSIVE)) >= 0; }));
    EXPECT_EQ(obsim_open_handle_count(), 1);
    ASSERT_EQ(obClose(exclusive), obOK);

    // The reverse: the other process holds the channel exclusively.
    auto holder = start_peer("sim_holding_peer", {"0", std::to_string(obOPEN_EXCLUSIVE)});
    EXPECT_EQ(obOpenChannel(ch_real0, 0), obERR_NO_ACCESS);
    EXPECT_GE(obOpenChannel(ch_real1, 0), 0);
    const obHandle writer = open_on_bus(ch_real1);
    ASSERT_TRUE(ost_test::eventually([&] {
        write(writer, stop_id, {});
        return holder.wait(std::chrono::milliseconds(50)).has_value();
    }));
}

// A handle belongs to its process by id and start stamp: one whose id a live process has
// now (this one or a stranger) with another stamp was left by a process that ended, and
// is reaped.
TEST_F(CrossProcess, HandlesOfEndedProcessesAreReapedWhenTheirIdIsInUseAgain) {
    for (const bool id_now_ours : {true, false}) {
        SCOPED_TRACE(id_now_ours ? "this process's id" : "a stranger's id");
        auto holder = start_peer("sim_holding_peer", {"0", std::to_string(obOPEN_EXCLUSIVE)});
        ASSERT_EQ(obOpenChannel(ch_real0, 0), obERR_NO_ACCESS);
        {
            // The holder's handle as an ended process with the same id would have left it.
            auto lock = platform::SharedLock::open("ostbus_sim_world_lock");
            auto mapping = platform::NamedMapping::open_or_create("ostbus_sim_world", sizeof(ostbus_sim::World));
            ASSERT_TRUE(lock && mapping);
            auto held = platform::lock(*lock);
            ASSERT_TRUE(held);
            auto* world = static_cast<ostbus_sim::World*>(mapping->data());
            int forged = 0;
            for (ostbus_sim::HandleSlot& slot : world->handles) {
                if (!slot.in_use || slot.pid != holder.pid()) continue;
                if (id_now_ours) slot.pid = platform::current_process_id();
                slot.pid_start_stamp = platform::process_start_stamp(slot.pid) + 1;
                ++forged;
            }
            ASSERT_EQ(forged, 1);
        }
        const obHandle h = obOpenChannel(ch_real0, obOPEN_EXCLUSIVE);
        EXPECT_GE(h, 0);
        if (h >= 0) {
            EXPECT_EQ(obClose(h), obOK);
        }
    }
}

TEST_F(CrossProcess, AnotherProcessCannotChangeTheBitRateOfAChannelOnTheBus) {
    auto holder = start_peer("sim_holding_peer", {"0", "0"});  // 250 kbit/s
    const obHandle h = obOpenChannel(ch_real0, 0);
    ASSERT_GE(h, 0);
    const auto rate = [&] {
        int32_t r = 0;
        EXPECT_EQ(obGetBusParams(h, &r, nullptr, nullptr, nullptr, nullptr, nullptr), obOK);
        return r;
    };
    // Until the peer is on the bus our setting counts; from then on it has no effect.
    ASSERT_TRUE(ost_test::eventually([&] {
        EXPECT_EQ(obSetBusParams(h, 500000, 13, 2, 1, 1, 0), obOK);
        return rate() == 250000;
    }));

    const obHandle writer = open_on_bus(ch_real1);
    ASSERT_TRUE(ost_test::eventually([&] {
        write(writer, stop_id, {});
        return holder.wait(std::chrono::milliseconds(50)).has_value();
    }));
    ASSERT_TRUE(ost_test::eventually([] { return obsim_open_handle_count() == 2; }));
    ASSERT_EQ(obSetBusParams(h, 500000, 13, 2, 1, 1, 0), obOK);
    EXPECT_EQ(rate(), 500000) << "the channel is free once the other process has gone";
}

TEST_F(CrossProcess, EveryFrameWakesItsReaderWhicheverProcessWroteIt) {
    // Another process's frame lands in the reader's empty queue, and one of ours follows it
    // before our pump has looked: the reader, asleep since it emptied its queue, must wake.
    const obHandle a = open_on_bus(ch_real0);
    const obHandle b = open_on_bus(ch_real1);
    platform::NativeHandle event{};
    ASSERT_EQ(obIoCtl(b, obIOCTL_GET_EVENTHANDLE, &event, sizeof event), obOK);
    for (uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        drain(b);
        platform::wait_one(event, std::chrono::nanoseconds(0));  // a wake-up of the round before
        auto peer = ost_test::start_scenario("sim_one_frame_writer",
                                             {std::to_string(ch_real0), std::to_string(0x100 + round)});
        ASSERT_TRUE(peer.has_value());
        ASSERT_TRUE(ost_test::eventually([&] {
            uint32_t status = 0;
            return obReadStatus(b, &status) == obOK && (status & obSTAT_RX_PENDING) != 0;
        }));
        ASSERT_EQ(write(a, 0x200 + round, {}, 0), obOK);

        ASSERT_TRUE(platform::wait_one(event, std::chrono::seconds(10)).signalled());
        std::vector<uint32_t> ids;
        for (const Frame& f : drain(b)) ids.push_back(f.id);
        EXPECT_EQ(ids, (std::vector<uint32_t>{0x100 + round, 0x200 + round}));
        EXPECT_EQ(peer->wait(std::chrono::seconds(30)), 0);
    }
}
