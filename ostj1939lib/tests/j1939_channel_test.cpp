// J1939Channel against the simulated driver: open, close and reopen, devices that do
// not reach the awaited state, single frames and their acknowledgements, the receive
// dispatch by flags and parameter group, options, and the transmit thread's timing.
//
// Two CAN channels of the simulated interface share one bus: a channel on CAN channel 1
// plays the other node. Frames the driver cannot make (negative acknowledgements,
// acknowledgements that match nothing) are published on the device's notifier directly;
// the frame handler runs on the publishing thread, so their effect is there when the
// publication returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ostbus/network_system/can_device.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "ostj1939lib/address_claim.hpp"
#include "ostj1939lib/j1939_channel.hpp"
#include "ostj1939lib/tp_session.hpp"
#include "test_support/capture_log.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace ostj1939lib {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using ostbus::CanDevice;
using ostbus::CanDeviceEvent;
using ostbus::CanMessage;
using ostbus::CanMsgFlags;
using ostbus::EventKind;
using ost_test::CaptureLog;

constexpr std::string_view claim_log_target = "ostj1939lib::j1939_channel";
constexpr auto time_limit = 5s;

[[maybe_unused]] const auto* const unload_driver =
    ::testing::AddGlobalTestEnvironment(new ostbus::testing::UnloadDriverAtExit);

J1939Message message(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination,
                     std::vector<std::uint8_t> data, std::uint8_t priority = 6) {
    J1939Message m;
    m.header.pgn = pgn;
    m.header.priority = priority;
    m.header.source_address = source;
    m.header.destination_address = destination;
    m.data = std::move(data);
    return m;
}

// The next event, waiting up to the limit; nothing when none came or the queue ended.
std::optional<ChannelEvent> next_event(EventReceiver& events, std::chrono::nanoseconds limit = time_limit) {
    auto received = events.receive_until(monotonic_now() + limit);
    return received.item;
}

// The next event of `kind`, passing over the others.
std::optional<ChannelEvent> next_of(EventReceiver& events, ChannelEventKind kind) {
    const Instant end = monotonic_now() + time_limit;
    for (;;) {
        auto received = events.receive_until(end);
        if (!received.item) return std::nullopt;
        if (received.item->kind == kind) return received.item;
    }
}

bool nothing_queued(EventReceiver& events) { return events.try_receive().status == ReceiveStatus::TimedOut; }

CanMessage frame(std::uint32_t id, std::vector<std::uint8_t> data, std::uint32_t flags) {
    CanMessage f;
    f.id = id;
    f.dlc = static_cast<std::uint8_t>(data.size());
    f.data = std::move(data);
    f.flag = CanMsgFlags(flags);
    f.timestamp = 4242;
    return f;
}

// Publishes frames as the device's read thread would.
void inject(CanDevice& device, std::vector<CanMessage> frames) {
    device.notifier().notify(CanDeviceEvent::frames(std::move(frames)));
}

// A device on CAN channel `can_channel`, off the bus, that has accepted its settings, as
// the C interface makes them; null when there is none.
std::shared_ptr<CanDevice> make_configured_device(std::uint32_t can_channel, const std::string& name) {
    using ostbus::testing::SimTest;
    const ostbus::ChannelIdentity id = SimTest::channel(can_channel);
    auto bus = ostbus::NetworkSystem::instance().get_or_create_bus(SimTest::classic(250000), id);
    if (!bus) return nullptr;
    ostbus::CanDeviceConfig config(id);
    config.bus_on = false;
    auto device = CanDevice::create(name, *bus, config);
    if (!device) return nullptr;
    if (!ost_test::eventually([&] { return (*device)->state_name() == "configured"; })) return nullptr;
    return *device;
}

class ChannelTest : public ostbus::testing::SimTest {
protected:
    std::shared_ptr<CanDevice> configured_device(std::uint32_t can_channel, const std::string& name) {
        auto device = make_configured_device(can_channel, name);
        EXPECT_TRUE(device) << "no configured device " << name << " on CAN channel " << can_channel;
        return device;
    }

    std::unique_ptr<J1939Channel> channel_on(std::uint32_t can_channel, const std::string& name) {
        auto created = J1939Channel::create_local(configured_device(can_channel, name));
        EXPECT_TRUE(created.has_value());
        return created ? std::move(*created) : nullptr;
    }

    // An open channel and its events.
    struct Open {
        std::unique_ptr<J1939Channel> channel;
        std::optional<EventReceiver> events;
    };
    Open open_on(std::uint32_t can_channel, const std::string& name) {
        Open o{channel_on(can_channel, name), std::nullopt};
        if (!o.channel) return o;
        auto opened = o.channel->open();
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
        if (opened) o.events.emplace(std::move(*opened));
        return o;
    }
};

// ---------------------------------------------------------------------------------------
// Open and close

TEST_F(ChannelTest, OpenCloseAndReopen) {
    auto ch = channel_on(0, "j0");
    ASSERT_TRUE(ch);
    EXPECT_FALSE(ch->is_open());
    EXPECT_GT(ch->handle(), 0);
    SendStatus closed = ch->send(message(0xFECA, 0x21, 255, {1}), std::nullopt);
    EXPECT_EQ(closed.error(), (J1939Error{-10, "Channel not open"}));
    EXPECT_FALSE(closed.error().driver_refused);  // the same code as a driver's "wrong state"
    EXPECT_EQ(ch->claim_address(0x80, 1).error(), (J1939Error{-10, "Channel not open"}));
    // Closing a channel that was never opened is allowed.
    EXPECT_TRUE(ch->close().has_value());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto events = ch->open();
        ASSERT_TRUE(events.has_value()) << events.error().message;
        EXPECT_TRUE(ch->is_open());
        EXPECT_EQ(ch->device()->state_name(), "up");
        EXPECT_EQ(ch->open().error(), (J1939Error{-10, "Channel already open"}));
        EXPECT_TRUE(ch->is_open());

        ASSERT_TRUE(ch->close().has_value());
        EXPECT_FALSE(ch->is_open());
        EXPECT_EQ(ch->device()->state_name(), "configured");
        EXPECT_FALSE(ch->device()->is_open());
        // Every sender is gone: the reader learns of the end.
        EXPECT_EQ(events->receive_until(monotonic_now() + time_limit).status, ReceiveStatus::Ended);
    }
}

TEST_F(ChannelTest, HandlesGrowAndNeverRepeat) {
    auto a = channel_on(0, "ja");
    auto b = channel_on(0, "jb");
    ASSERT_TRUE(a && b);
    EXPECT_GT(b->handle(), a->handle());
}

TEST_F(ChannelTest, OpenFailsWhenTheDeviceDoesNotComeUpAndWorksLater) {
    auto ch = channel_on(0, "j0");
    ASSERT_TRUE(ch);
    ASSERT_EQ(obsim_inject(OBSIM_BUS_ON, -1, -1, obERR_HARDWARE, 1000), 0);
    auto failed = ch->open();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, -7);
    EXPECT_EQ(failed.error().message.rfind("CAN device did not come up within timeout: ", 0), 0u)
        << failed.error().message;
    EXPECT_FALSE(ch->is_open());
    EXPECT_EQ(ch->send(message(0xFECA, 0x21, 255, {1}), std::nullopt).error().code, -10);

    // The open took its bus-on request back: the device settles off the bus, even
    // while the bus could still not be entered, and stays there once it could.
    const auto off_the_bus = [&] { return !ch->device()->config().bus_on && ch->device()->state_name() == "configured"; };
    EXPECT_TRUE(ost_test::eventually(off_the_bus));
    ASSERT_EQ(obsim_clear_injections(), 0);
    EXPECT_TRUE(off_the_bus());
    auto events = ch->open();
    ASSERT_TRUE(events.has_value()) << events.error().message;
    EXPECT_TRUE(ch->send(message(0xFECA, 0x21, 255, {1}), std::nullopt).has_value());
}

TEST_F(ChannelTest, CloseFailsWhenTheDeviceDoesNotGoOffTheBusAndCanBeRepeated) {
    CaptureLog log;
    auto o = open_on(0, "j0");
    ASSERT_TRUE(o.events);
    // The device leaves up but cannot reach configured: every opening is refused.
    ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, -1, -1, obERR_HARDWARE, 1000), 0);
    auto failed = o.channel->close();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, -7);
    const std::string prefix = "CAN device did not reach 'configured' state within timeout: ";
    EXPECT_EQ(failed.error().message.rfind(prefix, 0), 0u) << failed.error().message;
    EXPECT_TRUE(log.contains(Level::Error, std::string(claim_log_target),
                             "Failed to take CAN channel off bus: " + failed.error().message));
    EXPECT_TRUE(o.channel->is_open());
    EXPECT_EQ(o.events->try_receive().status, ReceiveStatus::TimedOut);  // not ended

    ASSERT_EQ(obsim_clear_injections(), 0);
    ASSERT_TRUE(ost_test::eventually([&] { return o.channel->device()->state_name() == "configured"; }));
    ASSERT_TRUE(o.channel->close().has_value());
    EXPECT_FALSE(o.channel->is_open());
    EXPECT_EQ(o.events->receive_until(monotonic_now() + time_limit).status, ReceiveStatus::Ended);
}

TEST_F(ChannelTest, TransmitThreadThatCannotStartLeavesTheChannelClosed) {
    auto ch = channel_on(0, "j0");
    ASSERT_TRUE(ch);
    J1939Channel::set_thread_starter_for_testing(
        [](std::string, std::function<void()>) -> ost::Result<std::thread> { return ost::fail(-4, "refused"); });
    auto failed = ch->open();
    J1939Channel::set_thread_starter_for_testing(nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (J1939Error{-1, "Failed to start J1939 Tx thread: refused"}));
    EXPECT_FALSE(ch->is_open());
    EXPECT_EQ(ch->send(message(0xFECA, 0x21, 255, {1}), std::nullopt).error().code, -10);
    // The device it had brought up is off the bus again.
    EXPECT_TRUE(ost_test::eventually(
        [&] { return !ch->device()->config().bus_on && ch->device()->state_name() == "configured"; }));

    auto events = ch->open();
    ASSERT_TRUE(events.has_value()) << events.error().message;
    EXPECT_TRUE(ch->is_open());
}

TEST_F(ChannelTest, DroppingAnOpenChannelClosesItAndLeavesTheDevice) {
    auto o = open_on(0, "j0");
    ASSERT_TRUE(o.events);
    std::shared_ptr<CanDevice> device = o.channel->device();
    const std::size_t subscribers = device->notifier().subscriber_count();
    o.channel.reset();
    EXPECT_EQ(o.events->receive_until(monotonic_now() + time_limit).status, ReceiveStatus::Ended);
    EXPECT_EQ(device->state_name(), "configured");
    EXPECT_EQ(device->notifier().subscriber_count(), subscribers - 1);
}

// ---------------------------------------------------------------------------------------
// Sending single frames

TEST_F(ChannelTest, SingleFramesAreAcknowledgedByTag) {
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);

    const J1939Message sent = message(0xFECA, 0x21, 0x20, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(a.channel->send(sent, 5).has_value());

    auto seen = next_event(*b.events);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->kind, ChannelEventKind::Received);
    // PDU2: the destination is not sent; the 8 bytes travel as one frame.
    EXPECT_EQ(seen->message.header, (J1939Header{0xFECA, 6, 0x21, 255}));
    EXPECT_EQ(seen->message.data, sent.data);
    ASSERT_TRUE(seen->message.timestamp.has_value());

    auto acked = next_event(*a.events);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->kind, ChannelEventKind::Transmitted);
    EXPECT_EQ(acked->tx_tag, 5u);
    EXPECT_EQ(acked->message.header, (J1939Header{0xFECA, 6, 0x21, 255}));
    EXPECT_EQ(acked->message.data, sent.data);
    EXPECT_EQ(acked->message.timestamp, seen->message.timestamp);

    // No tag and tag 0 ask for no report: the next report is tag 7's. An empty message
    // is a frame without data.
    ASSERT_TRUE(a.channel->send(message(0xEA00, 0x21, 0x20, {0x00, 0xEE, 0x00}), std::nullopt).has_value());
    J1939Message empty = message(0xFEF1, 0x21, 255, {});
    empty.data.reset();
    ASSERT_TRUE(a.channel->send(empty, 0).has_value());
    ASSERT_TRUE(a.channel->send(message(0xFEF2, 0x21, 255, {9}), 7).has_value());
    acked = next_event(*a.events);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->kind, ChannelEventKind::Transmitted);
    EXPECT_EQ(acked->tx_tag, 7u);

    // The other node saw all three, the request with its destination.
    auto request = next_event(*b.events);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message.header, (J1939Header{0xEA00, 6, 0x21, 0x20}));
    auto no_data = next_event(*b.events);
    ASSERT_TRUE(no_data);
    EXPECT_EQ(no_data->message.header.pgn, 0xFEF1u);
    EXPECT_EQ(no_data->message.size(), 0u);
}

TEST_F(ChannelTest, FailedWriteReturnsTheDriverStatusAndLeavesThePendingQueue) {
    CaptureLog log;
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);

    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_TXBUFOFL, 1), 0);
    SendStatus refused = a.channel->send(message(0xFECA, 0x21, 255, {1}), 3);
    EXPECT_EQ(refused.error(), (J1939Error{-13, "Failed to send"}));
    EXPECT_TRUE(refused.error().driver_refused);
    EXPECT_TRUE(log.contains(Level::Error, std::string(claim_log_target), "Failed to write CAN message: Failed to send"));

    // The failed frame left no entry behind: the next acknowledgement matches.
    ASSERT_TRUE(a.channel->send(message(0xFECA, 0x21, 255, {2}), 4).has_value());
    auto acked = next_event(*a.events);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->kind, ChannelEventKind::Transmitted);
    EXPECT_EQ(acked->tx_tag, 4u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("TxAck"), std::string::npos) << line.message;
}

TEST_F(ChannelTest, LongMessagesGoToTheTransportProtocolUnlessPassthrough) {
    auto ch = channel_on(0, "j0");
    ASSERT_TRUE(ch);
    ASSERT_TRUE(ch->set_option(J1939_OPTION_TP_PASSTHROUGH, 1).has_value());
    auto events = ch->open();
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(ch->send(message(0xFECA, 0x21, 255, std::vector<std::uint8_t>(9, 1)), std::nullopt).error(),
              (J1939Error{-1, "Cannot send multi-frame message in TP passthrough mode"}));
    EXPECT_TRUE(ch->send(message(0xFECA, 0x21, 255, std::vector<std::uint8_t>(8, 1)), std::nullopt).has_value());
}

// ---------------------------------------------------------------------------------------
// Acknowledgements

TEST_F(ChannelTest, AcknowledgementsAreMatchedAgainstThePendingQueue) {
    CaptureLog log;
    // Alone on the bus: nobody acknowledges, so only injected acknowledgements arrive.
    auto a = open_on(0, "ja");
    ASSERT_TRUE(a.events);
    CanDevice& device = *a.channel->device();
    const auto has_error = [&](const std::string& text) { return log.contains(Level::Error, std::string(claim_log_target), text); };
    constexpr std::uint32_t ext_ack = CanMsgFlags::EXT | CanMsgFlags::TXACK;
    constexpr std::uint32_t ext_nack = CanMsgFlags::EXT | CanMsgFlags::TXNACK;
    const J1939Message first = message(0xFECA, 0x21, 255, {1});   // 0x18FECA21
    const J1939Message second = message(0xFECB, 0x21, 255, {2});  // 0x18FECB21
    const J1939Message third = message(0xFECC, 0x21, 255, {3});   // 0x18FECC21
    const auto ack_of = [](std::uint32_t id, std::uint8_t byte) { return frame(id, {byte}, ext_ack); };
    const auto transmitted = [](std::uint32_t tag, std::uint32_t pgn, std::uint8_t byte) {
        return ChannelEvent::transmitted(tag, J1939Message{4242, {pgn, 6, 0x21, 255}, std::vector<std::uint8_t>{byte}});
    };
    const auto failed = [](std::uint32_t tag, std::uint32_t pgn) {
        return ChannelEvent::transmit_failed(tag, J1939Message{std::nullopt, {pgn, 6, 0x21, 255}, std::nullopt});
    };
    const auto next = [&] { return a.events->try_receive().item; };

    inject(device, {frame(0x18EA00FE, {0, 0xEE, 0}, ext_ack)});
    EXPECT_TRUE(has_error("TxAck received for CAN id 0x18EA00FE with no matching Tx item"));

    // The acknowledgement of the first frame is lost: the second's gives it up.
    ASSERT_TRUE(a.channel->send(first, 5).has_value());
    ASSERT_TRUE(a.channel->send(second, 6).has_value());
    inject(device, {ack_of(0x18FECB21, 2)});
    EXPECT_TRUE(has_error("TxAck CAN id 0x18FECB21 does not match expected id 0x18FECA21"));
    EXPECT_EQ(next(), failed(5, 0xFECA));
    EXPECT_EQ(next(), transmitted(6, 0xFECB, 2));
    // ... and every later frame is still matched.
    ASSERT_TRUE(a.channel->send(third, 7).has_value());
    inject(device, {ack_of(0x18FECC21, 3)});
    EXPECT_EQ(next(), transmitted(7, 0xFECC, 3));

    // An acknowledgement of a frame nobody waits for changes nothing.
    ASSERT_TRUE(a.channel->send(first, 8).has_value());
    inject(device, {ack_of(0x18FECC21, 3)});
    EXPECT_TRUE(has_error("TxAck received for CAN id 0x18FECC21 with no matching Tx item"));
    EXPECT_TRUE(nothing_queued(*a.events));
    inject(device, {ack_of(0x18FECA21, 1)});
    EXPECT_EQ(next(), transmitted(8, 0xFECA, 1));

    // A negative acknowledgement takes out its own entry and reports nothing.
    ASSERT_TRUE(a.channel->send(first, 9).has_value());
    ASSERT_TRUE(a.channel->send(second, 10).has_value());
    inject(device, {frame(0x18FECB21, {2}, ext_nack)});
    EXPECT_TRUE(has_error("Unexpected TxNack received for CAN msg " +
                          ostbus::debug_string(frame(0x18FECB21, {2}, ext_nack))));
    EXPECT_TRUE(nothing_queued(*a.events));
    inject(device, {ack_of(0x18FECA21, 1), ack_of(0x18FECB21, 2)});
    EXPECT_EQ(next(), transmitted(9, 0xFECA, 1));
    EXPECT_TRUE(has_error("TxAck received for CAN id 0x18FECB21 with no matching Tx item"));
    EXPECT_TRUE(nothing_queued(*a.events));

    // Tag 0 (a transport-protocol frame) and no tag are never reported.
    ASSERT_TRUE(a.channel->send(first, 0).has_value());
    ASSERT_TRUE(a.channel->send(first, std::nullopt).has_value());
    ASSERT_TRUE(a.channel->send(second, 11).has_value());
    inject(device, {ack_of(0x18FECB21, 2)});  // both untagged frames are given up silently
    EXPECT_EQ(next(), transmitted(11, 0xFECB, 2));
    EXPECT_TRUE(nothing_queued(*a.events));

    // A device that closes its handle acknowledges nothing written before: those frames
    // are given up (by the transmit thread, at once) and never match a later
    // acknowledgement.
    ASSERT_TRUE(a.channel->send(first, 12).has_value());
    ASSERT_TRUE(a.channel->send(second, std::nullopt).has_value());
    device.notifier().notify(CanDeviceEvent(EventKind::Down));
    ASSERT_TRUE(a.channel->send(first, 13).has_value());
    inject(device, {ack_of(0x18FECA21, 1)});
    EXPECT_EQ(next_event(*a.events), failed(12, 0xFECA));
    EXPECT_EQ(next_event(*a.events), transmitted(13, 0xFECA, 1));
    EXPECT_TRUE(nothing_queued(*a.events));
}

// A reopening of the device that its users did not lose the channel for (here a change
// of its retry delay) first lets the driver send what it accepted; what cannot go out
// is reported to the senders at once, without waiting for a later acknowledgement.
TEST_F(ChannelTest, PlannedReopeningSendsWhatTheDriverAcceptedAndReportsWhatItCouldNot) {
    // Frames take their time on the wire, so they wait in the driver's queue.
    ASSERT_EQ(obsim_reset(R"({"interfaces": [{"description": "Simulated CAN interface", "ean": "20-00000-01234-5",
                                               "serial": 12345, "channels": 2, "buses": [0, 0]}],
                              "buses": [{"wire_timing": true}]})"),
              0);
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);
    CanDevice& device = *a.channel->device();
    const auto reopen = [&] {
        ostbus::CanDeviceConfig changed = device.config();
        changed.retry_delay = *changed.retry_delay + 1ms;
        device.set_config(changed);
    };
    // The outcome of every tag from `first` to `last`, in order.
    const auto outcomes = [&](std::uint32_t first, std::uint32_t last) {
        std::vector<ChannelEventKind> kinds;
        for (std::uint32_t tag = first; tag <= last; ++tag) {
            const auto event = next_event(*a.events);
            if (!event) break;
            EXPECT_EQ(event->tx_tag, tag);
            kinds.push_back(event->kind);
        }
        return kinds;
    };
    const auto received = [&](std::size_t n) {
        std::size_t count = 0;
        while (count < n && next_event(*b.events)) ++count;
        return count;
    };

    const auto accepted_writes = [] {
        std::size_t n = 0;
        for (const obsim_call& call : calls(OBSIM_WRITE)) n += call.channel == 0 && call.status == obOK;
        return n;
    };

    constexpr std::uint32_t burst = 100;
    const std::size_t accepted_before = accepted_writes();
    for (std::uint32_t tag = 1; tag <= burst; ++tag) {
        ASSERT_TRUE(a.channel->send(message(0xFECA, 0x21, 255, {static_cast<std::uint8_t>(tag)}), tag).has_value());
    }
    // The reopening starts once the driver has accepted the whole burst (frames the
    // channel had not yet written would fail with the closing device, as they should).
    ASSERT_TRUE(ost_test::eventually([&] { return accepted_writes() >= accepted_before + burst; }));
    reopen();
    // Every frame is told, in order. The driver is given a bounded time to send what it
    // accepted: on an idle machine all of it leaves, on a loaded one the rest is reported
    // failed; what is reported sent has reached the other node.
    const auto told = outcomes(1, burst);
    ASSERT_EQ(told.size(), burst);
    const auto sent = static_cast<std::size_t>(std::count(told.begin(), told.end(), ChannelEventKind::Transmitted));
    EXPECT_EQ(sent + static_cast<std::size_t>(std::count(told.begin(), told.end(), ChannelEventKind::TransmitFailed)),
              burst);
    EXPECT_GE(received(burst), sent);

    // Off the bus, nothing leaves: the frames are reported failed as the device reopens.
    ASSERT_TRUE(ost_test::eventually([&] { return device.state_name() == "up"; }));
    ASSERT_EQ(obsim_force_bus_off(0), 0);
    constexpr std::uint32_t stuck = 5;
    for (std::uint32_t tag = burst + 1; tag <= burst + stuck; ++tag) {
        ASSERT_TRUE(a.channel->send(message(0xFECA, 0x21, 255, {1}), tag).has_value());
    }
    ASSERT_EQ(obsim_inject(OBSIM_WRITE_SYNC, 0, -1, obERR_TIMEOUT, 1), 0);  // spares the wait
    reopen();
    EXPECT_EQ(outcomes(burst + 1, burst + stuck),
              std::vector<ChannelEventKind>(stuck, ChannelEventKind::TransmitFailed));
    EXPECT_TRUE(nothing_queued(*b.events));
}

// ---------------------------------------------------------------------------------------
// Receive dispatch

struct DispatchCase {
    const char* name;
    CanMessage frame;
    bool tx_echo;
    bool passthrough;
    std::optional<ChannelEventKind> expected;
    J1939Header header;  // of the expected event
};

TEST_F(ChannelTest, FramesAreDispatchedByFlagsAndGroup) {
    constexpr std::uint32_t ext = CanMsgFlags::EXT;
    constexpr std::uint32_t local = CanMsgFlags::EXT | CanMsgFlags::LOCAL_TXACK;
    const std::vector<std::uint8_t> request{0x00, 0xEE, 0x00};
    const std::vector<std::uint8_t> cm{0x20, 9, 0, 2, 0xFF, 0xCA, 0xFE, 0};
    using K = ChannelEventKind;
    const std::vector<DispatchCase> cases = {
        {"error frame with an 11-bit identifier", frame(0, {}, CanMsgFlags::ERROR_FRAME), true, false, K::ReceiveError,
         {0, 0, 0, 0}},
        {"loss mark of the device", ostbus::loss_mark(CanMsgFlags::SW_OVERRUN, 4242), true, false, K::FramesLost, {}},
        {"11-bit frame", frame(0x123, {1}, CanMsgFlags::STD), true, false, std::nullopt, {}},
        {"data page kept in the group", frame(0x19FEF100, {1, 2}, ext), true, false, K::Received,
         {0x1FEF1, 6, 0x00, 255}},
        {"PDU1 destination", frame(0x18EA2000, request, ext), true, false, K::Received, {0xEA00, 6, 0x00, 0x20}},
        {"request of two bytes", frame(0x18EAFF01, {0x00, 0xEE}, ext), true, false, K::Received,
         {0xEA00, 6, 0x01, 255}},
        {"local request, echo on", frame(0x18EAFF01, request, local), true, false, K::Received, {0xEA00, 6, 0x01, 255}},
        {"local request, echo off", frame(0x18EAFF01, request, local), false, false, std::nullopt, {}},
        {"local frame, echo off", frame(0x18FEF101, {1}, local), false, false, std::nullopt, {}},
        {"frame of another node, echo off", frame(0x18FEF101, {1}, ext), false, false, K::Received,
         {0xFEF1, 6, 0x01, 255}},
        {"local Address Claimed, echo off", frame(0x18EEFF01, {1, 0, 0, 0, 0, 0, 0, 0}, local), false, false,
         std::nullopt, {}},
        {"Address Claimed", frame(0x18EEFF01, {1, 0, 0, 0, 0, 0, 0, 0}, ext), true, false, K::Received,
         {0xEE00, 6, 0x01, 255}},
        {"TP.CM to the transport protocol", frame(0x1CEC2001, cm, ext), true, false, std::nullopt, {}},
        {"TP.DT to the transport protocol", frame(0x1CEB2001, {1, 2, 3, 4, 5, 6, 7, 8}, ext), true, false,
         std::nullopt, {}},
        {"local TP.CM, echo on", frame(0x1CEC2001, cm, local), true, false, std::nullopt, {}},
        {"TP.CM in passthrough", frame(0x1CEC2001, cm, ext), true, true, K::Received, {0xEC00, 7, 0x01, 0x20}},
        {"TP.DT in passthrough", frame(0x1CEB2001, {1, 2, 3, 4, 5, 6, 7, 8}, ext), true, true, K::Received,
         {0xEB00, 7, 0x01, 0x20}},
        {"local TP.DT in passthrough, echo off", frame(0x1CEB2001, {1}, local), false, true, std::nullopt, {}},
    };

    for (const bool passthrough : {false, true}) {
        auto ch = channel_on(0, passthrough ? "jp" : "jn");
        ASSERT_TRUE(ch);
        ASSERT_TRUE(ch->set_option(J1939_OPTION_TP_PASSTHROUGH, passthrough ? 1 : 0).has_value());
        auto events = ch->open();
        ASSERT_TRUE(events.has_value());
        for (const DispatchCase& c : cases) {
            if (c.passthrough != passthrough) continue;
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(ch->set_option(J1939_OPTION_TX_ECHO, c.tx_echo ? 1 : 0).has_value());
            inject(*ch->device(), {c.frame});
            auto got = events->try_receive();
            if (!c.expected) {
                EXPECT_EQ(got.status, ReceiveStatus::TimedOut);
                continue;
            }
            ASSERT_TRUE(got.item);
            EXPECT_EQ(got.item->kind, *c.expected);
            if (got.item->kind == K::FramesLost) {
                EXPECT_EQ(events->try_receive().status, ReceiveStatus::TimedOut);  // nothing else of it
                continue;
            }
            EXPECT_EQ(got.item->message.header, c.header);
            EXPECT_EQ(got.item->message.timestamp, std::optional<std::uint64_t>(4242));
            EXPECT_EQ(got.item->message.data, std::optional(c.frame.data));
        }
    }
}

TEST_F(ChannelTest, FramesOfAnotherLocalHandleFollowTxEcho) {
    // Two channels on CAN channel 0 and another node on CAN channel 1.
    auto a = open_on(0, "ja");
    auto twin = open_on(0, "jt");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && twin.events && b.events);

    ASSERT_TRUE(a.channel->send(message(0xFEF1, 0x21, 255, {1}), std::nullopt).has_value());
    auto echoed = next_event(*twin.events);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->kind, ChannelEventKind::Received);
    EXPECT_EQ(echoed->message.header, (J1939Header{0xFEF1, 6, 0x21, 255}));

    ASSERT_TRUE(twin.channel->set_option(J1939_OPTION_TX_ECHO, 0).has_value());
    ASSERT_TRUE(a.channel->send(message(0xFEF1, 0x21, 255, {2}), std::nullopt).has_value());
    ASSERT_TRUE(b.channel->send(message(0xFEF1, 0x31, 255, {3}), std::nullopt).has_value());
    // The local frame is suppressed: the next one is the other node's.
    auto next = next_event(*twin.events);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->message.header.source_address, 0x31);
    EXPECT_EQ(next->message.data, (std::optional(std::vector<std::uint8_t>{3})));
}

TEST_F(ChannelTest, MismatchedBitRateGivesReceiveErrors) {
    auto a = open_on(0, "ja");
    ASSERT_TRUE(a.events);
    // A node on the other channel at another bit rate: what it sends is an error here.
    const ostbus::ChannelIdentity other = channel(1);
    auto bus = ostbus::NetworkSystem::instance().get_or_create_bus(classic(500000), other);
    ASSERT_TRUE(bus.has_value());
    auto talker = CanDevice::create_with_defaults("talker", *bus, other);
    ASSERT_TRUE(talker.has_value());
    ASSERT_TRUE(ost_test::eventually([&] { return (*talker)->is_open(); }));
    ASSERT_TRUE((*talker)->write(frame(0x18FEF131, {1}, CanMsgFlags::EXT)).has_value());
    auto error = next_event(*a.events);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ChannelEventKind::ReceiveError);
}

// ---------------------------------------------------------------------------------------
// Options

TEST_F(ChannelTest, OptionsCheckTheirValuesAndState) {
    auto ch = channel_on(0, "j0");
    ASSERT_TRUE(ch);
    EXPECT_EQ(*ch->get_option(J1939_OPTION_TX_ECHO), 1u);
    EXPECT_EQ(*ch->get_option(J1939_OPTION_TP_PASSTHROUGH), 0u);

    struct Refused {
        std::uint32_t option;
        std::uint32_t value;
        J1939Error error;
    };
    for (const Refused& r : std::vector<Refused>{
             {J1939_OPTION_TX_ECHO, 2, {-1, "Invalid value for TX echo"}},
             {J1939_OPTION_TP_PASSTHROUGH, 2, {-1, "Invalid value for TP passthrough"}},
             {9, 0, {-1, "Invalid option"}},
         }) {
        EXPECT_EQ(ch->set_option(r.option, r.value).error(), r.error) << r.option << " " << r.value;
    }
    EXPECT_EQ(ch->get_option(9).error(), (J1939Error{-1, "Invalid option"}));

    ASSERT_TRUE(ch->set_option(J1939_OPTION_TP_PASSTHROUGH, 1).has_value());
    auto events = ch->open();
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(ch->set_option(J1939_OPTION_TP_PASSTHROUGH, 0).error(),
              (J1939Error{-10, "Cannot change TP passthrough when channel is open"}));
    ASSERT_TRUE(ch->set_option(J1939_OPTION_TX_ECHO, 0).has_value());
    EXPECT_EQ(*ch->get_option(J1939_OPTION_TX_ECHO), 0u);
    ASSERT_TRUE(ch->set_option(J1939_OPTION_TX_ECHO, 1).has_value());

    ASSERT_TRUE(ch->close().has_value());
    // A close clears the echo; passthrough keeps its value.
    EXPECT_EQ(*ch->get_option(J1939_OPTION_TX_ECHO), 0u);
    EXPECT_EQ(*ch->get_option(J1939_OPTION_TP_PASSTHROUGH), 1u);
}

// ---------------------------------------------------------------------------------------
// Transmit thread

TEST_F(ChannelTest, TimedSendsLeaveInTimeOrderAndNotBefore) {
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);
    auto commands = a.channel->command_sender();
    ASSERT_TRUE(commands);

    const Instant now = monotonic_now();
    const Instant later = now + 150ms;
    const Instant sooner = now + 60ms;
    // Received the other way round; the third is overdue and leaves at once.
    ASSERT_TRUE(commands->send(TxSend{message(0xFEF3, 0x21, 255, {3}), 13, later}));
    ASSERT_TRUE(commands->send(TxSend{message(0xFEF2, 0x21, 255, {2}), 12, sooner}));
    ASSERT_TRUE(commands->send(TxSend{message(0xFEF1, 0x21, 255, {1}), 11, now - 1ms}));

    struct Seen {
        std::uint32_t pgn;
        Instant at;
    };
    std::vector<Seen> seen;
    while (seen.size() < 3) {
        auto e = next_event(*b.events);
        ASSERT_TRUE(e);
        seen.push_back({e->message.header.pgn, monotonic_now()});
    }
    EXPECT_EQ(seen[0].pgn, 0xFEF1u);
    EXPECT_EQ(seen[1].pgn, 0xFEF2u);
    EXPECT_EQ(seen[2].pgn, 0xFEF3u);
    EXPECT_GE(seen[1].at, sooner);
    EXPECT_GE(seen[2].at, later);
    // Each frame went through the pending queue with its tag.
    for (std::uint32_t tag : {11u, 12u, 13u}) {
        auto acked = next_of(*a.events, ChannelEventKind::Transmitted);
        ASSERT_TRUE(acked);
        EXPECT_EQ(acked->tx_tag, tag);
    }
}

TEST_F(ChannelTest, ClaimStateEventsAreForwardedOnlyWhenAsked) {
    auto a = open_on(0, "ja");
    ASSERT_TRUE(a.events);
    auto commands = a.channel->command_sender();
    ASSERT_TRUE(commands);
    ASSERT_TRUE(commands->send(TxEvent{0x80, AddressClaimState::Claimed, true, false}));
    ASSERT_TRUE(commands->send(TxEvent{0x81, AddressClaimState::CannotClaim, true, true}));
    auto e = next_event(*a.events);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, ChannelEvent::address_claim_changed(0x81, AddressClaimState::CannotClaim));
}

TEST_F(ChannelTest, TimedFramesStillQueuedAtCloseAreDropped) {
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);
    auto commands = a.channel->command_sender();
    ASSERT_TRUE(commands);
    ASSERT_TRUE(commands->send(TxSend{message(0xFEF3, 0x21, 255, {3}), 13, monotonic_now() + 1h}));
    commands.reset();
    // The close does not wait for the hour.
    const Instant start = monotonic_now();
    ASSERT_TRUE(a.channel->close().has_value());
    EXPECT_LT(monotonic_now() - start, Instant(10s));
    EXPECT_TRUE(nothing_queued(*b.events));
}

// ---------------------------------------------------------------------------------------
// With the address claim and the transport protocol

std::uint64_t name_in(const J1939Message& m) {
    std::uint64_t name = 0;
    for (std::size_t i = 0; i < 8 && i < m.size(); ++i) name |= std::uint64_t{(*m.data)[i]} << (8 * i);
    return name;
}

// The next message received that `wanted` accepts, passing over the other events.
template <typename F>
std::optional<J1939Message> next_received(EventReceiver& events, F&& wanted) {
    const Instant end = monotonic_now() + time_limit;
    for (;;) {
        auto received = events.receive_until(end);
        if (!received.item) return std::nullopt;
        if (received.item->kind == ChannelEventKind::Received && wanted(received.item->message)) {
            return received.item->message;
        }
    }
}

// The next Address Claimed message that `events` receives.
std::optional<J1939Message> next_address_claimed(EventReceiver& events) {
    return next_received(events, [](const J1939Message& m) { return m.header.pgn == pgn_address_claimed; });
}

// Whether `m` is a TP.CM frame with control byte `control` (a channel in passthrough
// mode sees every TP.CM frame on the bus).
bool is_tp_cm(const J1939Message& m, std::uint8_t control) {
    return m.header.pgn == pgn_tp_cm && m.data && !m.data->empty() && (*m.data)[0] == control;
}

TEST_F(ChannelTest, ClaimedAddressIsAnnouncedReportedAndDefendedOnRequest) {
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);
    constexpr std::uint64_t name = 0x1122334455667788;

    ASSERT_TRUE(a.channel->claim_address(0x80, name).has_value());
    auto announced = next_address_claimed(*b.events);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->header.source_address, 0x80);
    EXPECT_EQ(name_in(*announced), name);
    // The transmit thread runs the claim timer and reports the outcome.
    auto claimed = next_of(*a.events, ChannelEventKind::AddressClaimChanged);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, ChannelEvent::address_claim_changed(0x80, AddressClaimState::Claimed));

    // A request for Address Claimed from another node is answered and also delivered.
    ASSERT_TRUE(b.channel->send(message(pgn_request, 0x31, 255, {0x00, 0xEE, 0x00}), std::nullopt).has_value());
    auto request = next_event(*a.events);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, ChannelEventKind::Received);
    EXPECT_EQ(request->message.header, (J1939Header{pgn_request, 6, 0x31, 255}));
    auto answer = next_address_claimed(*b.events);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.source_address, 0x80);
    EXPECT_EQ(name_in(*answer), name);

    EXPECT_EQ(a.channel->claim_address(0x80, name).error().code, -1);
    ASSERT_TRUE(a.channel->remove_address_claim(0x80).has_value());
    EXPECT_EQ(a.channel->remove_address_claim(0x80).error(), (J1939Error{-1, "Address not claimed"}));
}

// The source address of the next CTS that `events` receives.
std::optional<std::uint8_t> next_cts_source(EventReceiver& events) {
    auto cts = next_received(events, [](const J1939Message& m) { return is_tp_cm(m, tp_cts); });
    if (!cts) return std::nullopt;
    return cts->header.source_address;
}

// An RTS from node 0x13 to `destination`, as the device's read thread delivers it.
CanMessage rts_to(std::uint8_t destination) {
    return frame(0x1CEC0013 | (static_cast<std::uint32_t>(destination) << 8), {0x10, 20, 0, 3, 255, 0xF1, 0xFE, 0},
                 CanMsgFlags::EXT);
}

// The transport protocol answers only for addresses the channel holds now. Each RTS to
// an address given up is followed by one to an address still held: the transmit thread
// writes the answers in that order, so the first CTS seen shows whether the first RTS
// was answered.
TEST_F(ChannelTest, AddressesGivenUpGetNoTransportProtocolAnswers) {
    auto a = open_on(0, "ja");
    auto b = channel_on(1, "jb");
    ASSERT_TRUE(a.events && b);
    ASSERT_TRUE(b->set_option(J1939_OPTION_TP_PASSTHROUGH, 1).has_value());
    auto b_events = b->open();
    ASSERT_TRUE(b_events.has_value());
    CanDevice& device = *a.channel->device();
    const auto claim = [&](std::uint8_t address) {
        ASSERT_TRUE(a.channel->claim_address(address, 0x100 + address).has_value());
        auto claimed = next_of(*a.events, ChannelEventKind::AddressClaimChanged);
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->address, address);
    };
    claim(0x80);
    claim(0x81);
    inject(device, {rts_to(0x80)});
    EXPECT_EQ(next_cts_source(*b_events), std::optional<std::uint8_t>(0x80));

    ASSERT_TRUE(a.channel->remove_address_claim(0x80).has_value());
    inject(device, {rts_to(0x80), rts_to(0x81)});
    EXPECT_EQ(next_cts_source(*b_events), std::optional<std::uint8_t>(0x81));

    // A closed channel holds nothing: after reopening it neither answers nor sends.
    ASSERT_TRUE(a.channel->close().has_value());
    auto reopened = a.channel->open();
    ASSERT_TRUE(reopened.has_value());
    a.events.emplace(std::move(*reopened));
    std::vector<std::uint8_t> data(20, 7);
    EXPECT_EQ(a.channel->send(message(0xFECA, 0x81, 255, data), std::nullopt).error(),
              (J1939Error{-10, "Source address not set"}));
    claim(0x82);
    inject(device, {rts_to(0x81), rts_to(0x82)});
    EXPECT_EQ(next_cts_source(*b_events), std::optional<std::uint8_t>(0x82));
}

TEST_F(ChannelTest, CloseWritesReleaseMessagesBeforeLeavingTheBus) {
    auto shared = SharedDataManager::create();
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    // Two channels on CAN channel 0 hold one address in the shared table; the one with
    // the lower NAME speaks for both.
    auto protector = J1939Channel::create_shared(configured_device(0, "jp"), *shared);
    auto holder = J1939Channel::create_shared(configured_device(0, "jh"), *shared);
    ASSERT_TRUE(protector.has_value() && holder.has_value());
    auto protector_events = (*protector)->open();
    auto holder_events = (*holder)->open();
    auto b = open_on(1, "jb");
    ASSERT_TRUE(protector_events.has_value() && holder_events.has_value() && b.events);

    ASSERT_TRUE((*protector)->claim_address(0x80, 3).has_value());
    ASSERT_TRUE((*holder)->claim_address(0x80, 5).has_value());
    ASSERT_TRUE(next_of(*protector_events, ChannelEventKind::AddressClaimChanged));
    ASSERT_TRUE(next_of(*holder_events, ChannelEventKind::AddressClaimChanged));
    auto first = next_address_claimed(*b.events);
    ASSERT_TRUE(first);
    EXPECT_EQ(name_in(*first), 3u);

    // Closing the protector hands the address over: the holder's Address Claimed goes
    // out on the closing channel while it is still on the bus.
    ASSERT_EQ(obsim_clear_call_log(), 0);
    ASSERT_TRUE((*protector)->close().has_value());
    auto handed_over = next_address_claimed(*b.events);
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(handed_over->header.source_address, 0x80);
    EXPECT_EQ(name_in(*handed_over), 5u);

    std::vector<obsim_call> log(4096);
    log.resize(static_cast<std::size_t>(obsim_call_log(log.data(), static_cast<std::int32_t>(log.size()))));
    std::optional<std::size_t> write_at;
    std::optional<std::size_t> bus_off_at;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].op == OBSIM_WRITE && log[i].args[1] == 0x18EEFF80 && !write_at) write_at = i;
        if (log[i].op == OBSIM_BUS_OFF && write_at && log[i].handle == log[*write_at].handle) bus_off_at = i;
    }
    ASSERT_TRUE(write_at && bus_off_at);
    EXPECT_LT(*write_at, *bus_off_at);
}

// A process that shares address 0x80 on CAN channel 0 and protects it, having the lower
// NAME, until it ends without giving the address up.
constexpr std::uint8_t shared_address = 0x80;
constexpr std::uint64_t protector_name = 3;
constexpr std::uint64_t survivor_name = 5;

// Child: claims the shared address in the shared table and, once it holds it, waits to be
// killed ("kill") or, once the file "leave" appears in the folder it is given, ends the
// process without closing its channel ("exit").
OST_SCENARIO(j1939_channel_protects_until_it_ends) {
    auto shared = SharedDataManager::create();
    if (!shared) return 10;
    auto created = J1939Channel::create_shared(make_configured_device(0, "jprotector"), *shared);
    if (!created) return 11;
    // Never closed: the process ends holding it (kept where the leak checker sees it).
    static J1939Channel* const channel = created->release();
    auto events = channel->open();
    if (!events) return 12;
    if (!channel->claim_address(shared_address, protector_name)) return 13;
    auto claimed = next_of(*events, ChannelEventKind::AddressClaimChanged);
    if (!claimed || claimed->state != AddressClaimState::Claimed) return 14;
    if (args.at(0) == "kill") {
        (void)ost_test::eventually([] { return false; }, 120s);
        return 15;
    }
    const std::filesystem::path leave = std::filesystem::path(args.at(1)) / "leave";
    if (!ost_test::eventually([&] { return std::filesystem::exists(leave); }, 60s)) return 16;
    return 0;
}

// Whether a holder of the shared address has NAME `name` and state Claimed.
bool holds_claimed(SharedDataManager& table, std::uint64_t name) {
    return table.with_table([&](SharedAddressTable& t) {
        return std::any_of(t.claims.begin(), t.claims.end(), [&](const AddressClaimEntry& e) {
            return e.state == AddressClaimState::Claimed && e.address == shared_address && e.name == name;
        });
    });
}

J1939Message tp_cm(std::uint8_t source, std::uint8_t destination, std::vector<std::uint8_t> data) {
    return message(pgn_tp_cm, source, destination, std::move(data), 7);
}

// Two processes hold 0x80 on one CAN channel; the protector ends without giving it up.
// The holder left takes its part over, at the latest with the next frame for the
// address from another node (a channel on CAN channel 1, source 0x13, that sees the
// transport protocol's frames as they are): it answers requests, receives by RTS/CTS
// with the end-of-message acknowledgement, and gives the address up to a lower NAME.
TEST_F(ChannelTest, HolderLeftTakesOverFromAProtectorThatEnded) {
    enum class Ending { Killed, Exited };
    enum class Step { Request, Rts, LowerClaim };
    struct Case {
        const char* what;
        Ending ending;
        bool other_claim_first;  // another local channel claims an address before the steps
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"killed, then a request", Ending::Killed, false, {Step::Request, Step::Rts, Step::LowerClaim}},
        {"killed, then an RTS", Ending::Killed, false, {Step::Rts, Step::Request, Step::LowerClaim}},
        {"killed, then a lower NAME's claim", Ending::Killed, false, {Step::LowerClaim, Step::Request}},
        {"killed, another claim frees its entry, then an RTS", Ending::Killed, true, {Step::Rts, Step::LowerClaim}},
        {"exited without closing, then an RTS", Ending::Exited, false, {Step::Rts, Step::Request, Step::LowerClaim}},
        {"exited without closing, then a lower NAME's claim", Ending::Exited, false, {Step::LowerClaim}},
    };
    constexpr std::uint8_t node = 0x13;
    auto table = SharedDataManager::create();
    ASSERT_TRUE(table.has_value()) << table.error().message;

    // One case; a failed assertion ends it, and the next case runs.
    const auto run = [&](const Case& c) {
        auto survivor = J1939Channel::create_shared(configured_device(0, "jsurvivor"), *table);
        ASSERT_TRUE(survivor.has_value());
        auto survivor_events = (*survivor)->open();
        auto other = channel_on(1, "jnode");
        ASSERT_TRUE(survivor_events.has_value() && other);
        ASSERT_TRUE(other->set_option(J1939_OPTION_TP_PASSTHROUGH, 1).has_value());
        auto node_events = other->open();
        ASSERT_TRUE(node_events.has_value());
        const auto node_sends = [&](J1939Message m) {
            ASSERT_TRUE(other->send(std::move(m), std::nullopt).has_value());
        };
        const auto answer_to_request = [&] {
            node_sends(message(pgn_request, node, shared_address, {0x00, 0xEE, 0x00}));
            return next_address_claimed(*node_events);
        };

        ost_test::TempDir dir;
        const ost_test::WithoutThreadLeakReports ends_with_threads_running;
        auto child = ost_test::start_scenario("j1939_channel_protects_until_it_ends",
                                              {c.ending == Ending::Killed ? "kill" : "exit", dir.path().string()});
        ASSERT_TRUE(child.has_value()) << child.error().message;
        std::optional<int> ended;
        ASSERT_TRUE(ost_test::eventually([&] {
            ended = child->wait(0ms);
            return ended || holds_claimed(**table, protector_name);
        }));
        ASSERT_FALSE(ended) << "the protector ended with " << *ended;
        auto announced = next_address_claimed(*node_events);
        ASSERT_TRUE(announced);
        EXPECT_EQ(name_in(*announced), protector_name);
        ASSERT_TRUE((*survivor)->claim_address(shared_address, survivor_name).has_value());
        auto joined = next_of(*survivor_events, ChannelEventKind::AddressClaimChanged);
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->state, AddressClaimState::Claimed);
        // While the protector lives, it answers for both.
        auto answer = answer_to_request();
        ASSERT_TRUE(answer);
        EXPECT_EQ(name_in(*answer), protector_name);

        if (c.ending == Ending::Killed) {
            child->kill();
            (void)child->wait();
        } else {
            { std::ofstream(dir.path() / "leave") << "now"; }
            EXPECT_EQ(child->wait(10s), std::optional<int>(0));
        }
        std::unique_ptr<J1939Channel> bystander;
        if (c.other_claim_first) {
            auto created = J1939Channel::create_shared(configured_device(0, "jbystander"), *table);
            ASSERT_TRUE(created.has_value());
            bystander = std::move(*created);
            ASSERT_TRUE(bystander->open().has_value());
            ASSERT_TRUE(bystander->claim_address(shared_address + 1, 9).has_value());
            auto elsewhere = next_address_claimed(*node_events);
            ASSERT_TRUE(elsewhere);
            EXPECT_EQ(elsewhere->header.source_address, shared_address + 1);
        }

        bool lost = false;
        for (const Step step : c.steps) {
            switch (step) {
                case Step::Request: {
                    answer = answer_to_request();
                    ASSERT_TRUE(answer) << "no answer to a request";
                    EXPECT_EQ(answer->header.source_address, lost ? null_address : shared_address);
                    EXPECT_EQ(name_in(*answer), survivor_name);
                    break;
                }
                case Step::Rts: {
                    // 20 bytes of group 0xEF00 in 3 packets.
                    node_sends(tp_cm(node, shared_address, {tp_rts, 20, 0, 3, 255, 0x00, 0xEF, 0x00}));
                    auto cts = next_received(*node_events, [](const J1939Message& m) { return is_tp_cm(m, tp_cts); });
                    ASSERT_TRUE(cts) << "no CTS";
                    EXPECT_EQ(cts->header.source_address, shared_address);
                    EXPECT_EQ(cts->data, (std::vector<std::uint8_t>{tp_cts, 3, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
                    std::vector<std::uint8_t> data(20);
                    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
                    for (std::uint8_t n = 1; n <= 3; ++n) {
                        std::vector<std::uint8_t> packet{n};
                        for (std::size_t i = (n - 1) * 7u; i < n * 7u; ++i) {
                            packet.push_back(i < data.size() ? data[i] : 0xFF);
                        }
                        node_sends(message(pgn_tp_dt, node, shared_address, packet, 7));
                    }
                    auto eom =
                        next_received(*node_events, [](const J1939Message& m) { return is_tp_cm(m, tp_eom_ack); });
                    ASSERT_TRUE(eom) << "no end-of-message acknowledgement";
                    EXPECT_EQ(eom->header.source_address, shared_address);
                    EXPECT_EQ(eom->data, (std::vector<std::uint8_t>{tp_eom_ack, 20, 0, 3, 0xFF, 0x00, 0xEF, 0x00}));
                    auto whole =
                        next_received(*survivor_events, [](const J1939Message& m) { return m.header.pgn == 0xEF00; });
                    ASSERT_TRUE(whole) << "the survivor read nothing";
                    EXPECT_EQ(whole->header.source_address, node);
                    EXPECT_EQ(whole->data, std::optional(data));
                    break;
                }
                case Step::LowerClaim: {
                    node_sends(address_claimed_message(shared_address, 1));
                    auto cannot = next_address_claimed(*node_events);
                    ASSERT_TRUE(cannot) << "no Cannot Claim";
                    EXPECT_EQ(cannot->header.source_address, null_address);
                    EXPECT_EQ(name_in(*cannot), survivor_name);
                    auto gone = next_of(*survivor_events, ChannelEventKind::AddressClaimChanged);
                    ASSERT_TRUE(gone);
                    EXPECT_EQ(*gone,
                              ChannelEvent::address_claim_changed(shared_address, AddressClaimState::CannotClaim));
                    EXPECT_EQ((*survivor)->send(message(0xEF00, shared_address, node, std::vector<std::uint8_t>(20)),
                                                std::nullopt)
                                  .error(),
                              (J1939Error{-10, "Source address not set"}));
                    lost = true;
                    break;
                }
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

TEST_F(ChannelTest, LongMessagesTravelByTheTransportProtocol) {
    auto a = open_on(0, "ja");
    auto b = open_on(1, "jb");
    ASSERT_TRUE(a.events && b.events);
    ASSERT_TRUE(a.channel->set_option(J1939_OPTION_TP_INTERPACKET_TIME, 10).has_value());
    EXPECT_EQ(*a.channel->get_option(J1939_OPTION_TP_INTERPACKET_TIME), 10u);
    ASSERT_TRUE(a.channel->claim_address(0x80, 42).has_value());
    ASSERT_TRUE(next_of(*a.events, ChannelEventKind::AddressClaimChanged));

    std::vector<std::uint8_t> data(20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(a.channel->send(message(0xFECA, 0x80, 255, data), 9).has_value());
    const Instant end = monotonic_now() + time_limit;
    std::optional<ChannelEvent> whole;
    while (!whole) {
        auto e = b.events->receive_until(end);
        ASSERT_TRUE(e.item);
        if (e.item->kind == ChannelEventKind::Received && e.item->message.header.pgn == 0xFECA) whole = e.item;
    }
    EXPECT_EQ(whole->message.header.source_address, 0x80);
    EXPECT_EQ(whole->message.data, std::optional(data));
    auto done = next_of(*a.events, ChannelEventKind::Transmitted);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->tx_tag, 9u);
}

OST_SCENARIO(j1939_channel_takes_handles_from_the_shared_table) {
    if (obsim_reset(nullptr) != 0) return 2;
    auto shared = SharedDataManager::create();
    if (!shared || !set_shared_data_manager(*shared)) return 3;
    const ostbus::ChannelIdentity id = ostbus::testing::SimTest::channel(0);
    auto bus = ostbus::NetworkSystem::instance().get_or_create_bus(ostbus::testing::SimTest::classic(250000), id);
    if (!bus) return 4;
    int result = 0;
    {
        auto device = CanDevice::create_with_defaults("j0", *bus, id);
        if (!device) return 5;
        auto first = J1939Channel::create(*device);
        auto second = J1939Channel::create(*device);
        if (!first || !second) return 6;
        const std::uint32_t next = (*shared)->next_channel_handle();
        if ((*second)->handle() != (*first)->handle() + 1 ||
            static_cast<std::uint32_t>((*second)->handle()) + 1 != next) {
            result = 7;
        }
    }
    ostbus::NetworkSystem::instance().unload_driver();
    return result;
}

TEST(ChannelHandles, ComeFromTheSharedTableOnceItIsConfigured) {
    EXPECT_EQ(ost_test::run_scenario("j1939_channel_takes_handles_from_the_shared_table").exit_code, 0);
}

}  // namespace
}  // namespace ostj1939lib
