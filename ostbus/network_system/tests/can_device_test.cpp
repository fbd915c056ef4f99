// CanDevice against the simulated driver: state sequences as a subscriber sees them,
// frames, exclusive use within and between processes, loss of the channel, and
// letting go of a device from anywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <ostream>

#include "ostbus/network_system/can_device.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "test_support/capture_log.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace ostbus {

// Runs CanDevice against the simulated driver and compares the state events a subscriber sees, the
// driver calls made and the handles left open. start() parks a new device on a channel that does
// not exist, attaches a Recorder and then hands over the real configuration, so a recorded
// sequence begins with that configuration. States change on other threads, so cases poll before
// they compare. Where one exact interleaving matters, a thread is held inside a subscriber or a
// log call by Late, Gate or HoldingLog. PrintTo is found by GoogleTest through the enum's
// namespace and makes failures show event names.
inline void PrintTo(EventKind kind, std::ostream* os) { *os << event_kind_name(kind); }

namespace {

using namespace std::chrono_literals;
using testing::SimTest;
using Kinds = std::vector<EventKind>;
// Short, so that cases with several attempts finish quickly; the timing checks also use it as the
// least gap between two attempts.
constexpr auto retry = 50ms;

// What one subscriber of a device saw.
class Recorder {
public:
    static std::shared_ptr<Recorder> attach(CanDevice& device) {
        auto recorder = std::make_shared<Recorder>();
        // The callback shares the Seen block, not the recorder: owning the recorder would form a
        // cycle through its own subscription, and neither would ever be released.
        auto seen = recorder->seen_;
        recorder->subscription_ = subscribe_fn(device.notifier(), [seen](const CanDeviceEvent& event, std::uint32_t) {
            std::lock_guard lock(seen->mutex);
            // Frames are kept apart from the states, so traffic does not disturb the sequences the
            // tests compare.
            if (event.kind() == EventKind::Payload) {
                for (const CanMessage& frame : event.frames()) seen->frames.push_back(frame);
            } else {
                seen->kinds.push_back(event.kind());
                // Pushed together with the kind under one lock, so equal indexes in `kinds` and
                // `times` belong to the same event; times_of relies on it.
                seen->times.push_back(std::chrono::steady_clock::now());
            }
        });
        return recorder;
    }

    Kinds kinds() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->kinds;
    }
    std::vector<CanMessage> frames() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->frames;
    }
    std::vector<std::chrono::steady_clock::time_point> times_of(EventKind kind) const {
        std::lock_guard lock(seen_->mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (std::size_t i = 0; i < seen_->kinds.size(); ++i) {
            if (seen_->kinds[i] == kind) out.push_back(seen_->times[i]);
        }
        return out;
    }
    // Empties all three lists under one lock, which keeps kinds and times the same length.
    void clear() {
        std::lock_guard lock(seen_->mutex);
        seen_->kinds.clear();
        seen_->times.clear();
        seen_->frames.clear();
    }
    // The first state notifications, once that many have come (bounded wait).
    Kinds first(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        // The result is ignored on purpose: after a timeout the shorter list is returned, and the
        // caller's comparison shows what did arrive.
        ost_test::eventually([&] { return kinds().size() >= n; }, limit);
        Kinds k = kinds();
        // Later events are cut off, so a match on first(n) does not show that nothing followed;
        // tests that need this compare kinds() itself.
        if (k.size() > n) k.resize(n);
        return k;
    }
    std::size_t count(EventKind kind) const {
        const Kinds k = kinds();
        return static_cast<std::size_t>(std::count(k.begin(), k.end(), kind));
    }

private:
    struct Seen {
        std::mutex mutex;
        Kinds kinds;
        std::vector<std::chrono::steady_clock::time_point> times;
        std::vector<CanMessage> frames;
    };
    // Shared with the callback, so a delivery still running when the recorder goes away has
    // somewhere to write.
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    Subscription subscription_;
};

// Assigning {} lets go of the device first and the recorder second, in member order. It closes the
// device only if no other shared_ptr to it is left.
struct Watched {
    std::shared_ptr<CanDevice> device;
    std::shared_ptr<Recorder> events;
};

class CanDeviceTest : public SimTest {
protected:
    // Goes through the registry: while a bus for this identity lives, the same bus comes back, and
    // asking for another rate fails the test and gives null.
    std::shared_ptr<BusDevice> bus_of(const ChannelIdentity& id, double bit_rate = 250000) {
        auto bus = NetworkSystem::instance().get_or_create_bus(classic(bit_rate), id);
        EXPECT_TRUE(bus.has_value());
        return bus ? *bus : nullptr;
    }

    static CanDeviceConfig config_for(const ChannelIdentity& id) {
        CanDeviceConfig config(id);
        config.retry_delay = retry;
        return config;
    }

    // A device whose every event from `config` on is recorded: it starts parked on a
    // channel that does not exist (no retries, nothing published after the first
    // attempt), then gets `config`, once `before_config` has seen it.
    static Watched start(const std::string& name, const std::shared_ptr<BusDevice>& bus, const CanDeviceConfig& config,
                         const std::function<void(const std::shared_ptr<CanDevice>&)>& before_config = {}) {
        CanDeviceConfig parked(ChannelIdentity{"parked", 0, 0, 0});
        // Without a retry delay the parked device makes one attempt and then stays missing, so no
        // late event can land in the recording after clear().
        parked.retry_delay = std::nullopt;
        auto device = CanDevice::create(name, bus, parked);
        EXPECT_TRUE(device.has_value());
        if (!device) return {};
        auto events = Recorder::attach(**device);
        // The clear below must come after the parked attempt has ended, or its Missing would open
        // every recorded sequence.
        EXPECT_TRUE(ost_test::eventually([&] { return (*device)->state_name() == "missing"; }));
        events->clear();
        // Runs after the recording is cleared and before the configuration is applied, for
        // subscriptions that must be in place before the device acts on it.
        if (before_config) before_config(*device);
        (*device)->set_config(config);
        return {*device, events};
    }
};

TEST_F(CanDeviceTest, NewDeviceOnAnUpBusOpensByItself) {
    auto bus = bus_of(channel(0));
    // This case skips start(), which would attach a recorder and pass through the parked channel:
    // a plain new device must come up with no further call.
    auto device = CanDevice::create_with_defaults("dev", bus, channel(0));
    ASSERT_TRUE(device.has_value());
    EXPECT_TRUE(ost_test::eventually([&] { return (*device)->state_name() == "up"; }));
    EXPECT_TRUE((*device)->is_open());
    EXPECT_EQ((*device)->identity(), channel(0));
    EXPECT_EQ((*device)->name(), "dev");
    EXPECT_EQ(obsim_open_handle_count(), 1);
    const auto opened = calls(OBSIM_OPEN_CHANNEL);
    // A single open means that the first attempt succeeded and nothing was retried.
    ASSERT_EQ(opened.size(), 1u);
    // These are the open flags of shared use; the exclusive cases below look for 0x228 in the same
    // argument.
    EXPECT_EQ(opened[0].args[1], 0x220);
    // The I/O controls of an open, in order: acknowledgements, microseconds, local
    // acknowledgements, local echo, then the receive event.
    std::vector<std::int64_t> functions;
    for (const obsim_call& c : calls(OBSIM_IO_CTL)) functions.push_back(c.args[1]);
    EXPECT_EQ(functions, (std::vector<std::int64_t>{7, 6, 46, 32, 14}));
    const auto output = calls(OBSIM_SET_BUS_OUTPUT_CONTROL);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].args[1], obDRIVER_NORMAL);

    auto firmware = (*device)->firmware_version();
    auto type = (*device)->bus_type();
    auto params = (*device)->bus_params();
    ASSERT_TRUE(firmware && type && params);
    EXPECT_EQ(params->config.nominal.bit_rate, 250000);
    EXPECT_TRUE((*device)->read_status().has_value());
    EXPECT_EQ((*device)->write_sync(100), DriverStatus(obOK));

    // `device` is the result wrapper, so this resets the shared_ptr inside it. The count is read
    // without waiting, as the channel is closed before the release returns.
    device->reset();
    EXPECT_EQ(obsim_open_handle_count(), 0);
}

TEST_F(CanDeviceTest, BusOffConfigurationClosesTheChannelAndOperationsAnswerInvalidHandle) {
    auto bus = bus_of(channel(0));
    Watched w = start("dev", bus, config_for(channel(0)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});

    // If this published anything, the event would show up between Up and Down in the sequence
    // compared below.
    w.device->set_config(w.device->config());  // the same configuration changes nothing
    CanDeviceConfig off = w.device->config();
    off.bus_on = false;
    w.device->set_config(off);
    EXPECT_EQ(w.events->first(3), (Kinds{EventKind::Up, EventKind::Down, EventKind::Configured}));
    EXPECT_EQ(w.device->state_name(), "configured");
    EXPECT_FALSE(w.device->is_open());
    EXPECT_EQ(obsim_open_handle_count(), 0);
    EXPECT_FALSE(w.device->config().bus_on);

    const CanMessage frame{1, {1}, 1, CanMsgFlags(CanMsgFlags::STD), 0};
    ASSERT_FALSE(w.device->write(frame).has_value());
    // The same refusal is expected from each operation that needs a channel, so a caller sees one
    // status whether the device is closed by configuration or has lost its channel.
    EXPECT_EQ(w.device->write(frame).error(), DriverStatus(obERR_INVHANDLE));
    EXPECT_EQ(w.device->write_sync(10), DriverStatus(obERR_INVHANDLE));
    EXPECT_EQ(w.device->read_status().error(), DriverStatus(obERR_INVHANDLE));
    EXPECT_EQ(w.device->bus_type().error(), DriverStatus(obERR_INVHANDLE));
    EXPECT_EQ(w.device->firmware_version().error(), DriverStatus(obERR_INVHANDLE));
    EXPECT_EQ(w.device->bus_params().error(), DriverStatus(obERR_INVHANDLE));

    // Leaving the configured state publishes Down as well, although the channel was already
    // closed.
    w.device->set_config(config_for(channel(0)));
    EXPECT_EQ(w.events->first(5),
              (Kinds{EventKind::Up, EventKind::Down, EventKind::Configured, EventKind::Down, EventKind::Up}));
}

TEST_F(CanDeviceTest, InjectedStatusesLeadThroughBusyMissingAndMisconfigured) {
    struct Case {
        const char* what;
        std::int32_t op;
        std::int32_t status;
        // How many matching calls fail before the driver answers normally again.
        std::int32_t count;
        Kinds expected;
    };
    // One open attempt tries a second time at once after "not found", so a single failure goes
    // unseen and two are needed to reach Missing. Busy is left through Down, whereas Missing and
    // Misconfigured lead straight to Up.
    const Case cases[] = {
        {"no channels: busy, retried", OBSIM_OPEN_CHANNEL, obERR_NOCHANNELS, 1,
         {EventKind::Busy, EventKind::Down, EventKind::Up}},
        {"no access: busy, retried", OBSIM_OPEN_CHANNEL, obERR_NO_ACCESS, 1,
         {EventKind::Busy, EventKind::Down, EventKind::Up}},
        {"not found twice: missing after the rescan, retried", OBSIM_OPEN_CHANNEL, obERR_NOTFOUND, 2,
         {EventKind::Missing, EventKind::Up}},
        {"not found once: the immediate second attempt opens", OBSIM_OPEN_CHANNEL, obERR_NOTFOUND, 1,
         {EventKind::Up}},
        {"no card: missing", OBSIM_OPEN_CHANNEL, obERR_NOCARD, 2, {EventKind::Missing, EventKind::Up}},
        {"bus on fails: misconfigured, retried after a second", OBSIM_BUS_ON, obERR_HARDWARE, 1,
         {EventKind::Misconfigured, EventKind::Up}},
    };
    auto bus = bus_of(channel(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Armed before start(), because the configuration handed over in there already triggers
        // the open that has to fail.
        ASSERT_EQ(obsim_inject(c.op, 0, -1, c.status, c.count), 0);
        Watched w = start("dev", bus, config_for(channel(0)));
        EXPECT_EQ(w.events->first(c.expected.size()), c.expected);
        EXPECT_TRUE(ost_test::eventually([&] { return w.device->state_name() == "up"; }));
        // The device must be gone before the next round, or it would hold the channel and could
        // use up the next injected failure.
        w = {};
        EXPECT_EQ(obsim_open_handle_count(), 0);
        // Failures that were not used up must not leak into the next row.
        obsim_clear_injections();
    }
}

TEST_F(CanDeviceTest, NoRetryDelayLeavesABusyDeviceBusy) {
    auto bus = bus_of(channel(0));
    // Only one open fails, so any retry would succeed: a device that stays busy has not tried
    // again.
    ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, 0, -1, obERR_NOCHANNELS, 1), 0);
    CanDeviceConfig config = config_for(channel(0));
    config.retry_delay = std::nullopt;
    Watched w = start("dev", bus, config);
    EXPECT_EQ(w.events->first(1), Kinds{EventKind::Busy});
    EXPECT_EQ(w.device->state_name(), "busy");
    // A change of the bus's settings still brings it back.
    bus->set_bus_config(BusConfig::classic(timing(500000)));
    // Down and Up follow the change of the bus, not a timer, since this configuration has no retry
    // delay.
    EXPECT_EQ(w.events->first(3), (Kinds{EventKind::Busy, EventKind::Down, EventKind::Up}));
    auto params = w.device->bus_params();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->config.nominal.bit_rate, 500000);
}

TEST_F(CanDeviceTest, FramesArePublishedInOrderWithTheirFlags) {
    auto bus0 = bus_of(channel(0));
    auto bus1 = bus_of(channel(1));
    Watched listener = start("listener", bus0, config_for(channel(0)));
    Watched talker = start("talker", bus1, config_for(channel(1)));
    ASSERT_EQ(listener.events->first(1), Kinds{EventKind::Up});
    ASSERT_EQ(talker.events->first(1), Kinds{EventKind::Up});

    constexpr std::uint32_t count = 50;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The sequence number travels in both the identifier and the first data byte, so a frame
        // paired with another frame's data would be noticed.
        CanMessage frame{0x18FF0000u + i, {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7}, 8,
                         CanMsgFlags(CanMsgFlags::EXT), 0};
        if (i == 7) frame.dlc = 15;  // a classic frame never carries more than 8 bytes
        // A write can be refused while earlier frames are still being sent. It is repeated until
        // accepted, so each frame goes out once and in order.
        ASSERT_TRUE(ost_test::eventually([&] { return talker.device->write(frame).has_value(); }));
    }
    ASSERT_TRUE(ost_test::eventually([&] { return listener.events->frames().size() >= count; }));
    const auto frames = listener.events->frames();
    // The wait above accepts more than 50; this check rules out duplicates.
    ASSERT_EQ(frames.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(frames[i].id, 0x18FF0000u + i);
        EXPECT_EQ(frames[i].flag, CanMsgFlags(CanMsgFlags::EXT));
        EXPECT_EQ(frames[i].data.size(), 8u);
        EXPECT_EQ(frames[i].data[0], i);
    }
    // The length code arrives as sent, 15, although the frame carries 8 bytes.
    EXPECT_EQ(frames[7].dlc, 15);
    // The talker hears its own frames acknowledged.
    ASSERT_TRUE(ost_test::eventually([&] { return talker.events->frames().size() >= count; }));
    // The acknowledgement comes back as a frame with TXACK set and is published like a received
    // one, so a subscriber must look at the flag to tell them apart.
    EXPECT_TRUE(talker.events->frames()[0].flag.contains(CanMsgFlags::TXACK));

    // Frames with too few data bytes for their length code are refused.
    EXPECT_EQ(talker.device->write(CanMessage{1, {1}, 2, CanMsgFlags(), 0}).error(), DriverStatus(obERR_PARAM));
}

TEST_F(CanDeviceTest, UnpluggedChannelGoesDownAndComesBackWhenReplugged) {
    ost_test::CaptureLog log;
    auto bus = bus_of(channel(0));
    Watched w = start("dev", bus, config_for(channel(0)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});

    ASSERT_EQ(obsim_remove_interface(0), 0);
    // The read failure takes the device out of up and tells its users that the channel is
    // gone, at once; then it looks for the channel, and tells again that it is missing.
    EXPECT_EQ(w.events->first(4), (Kinds{EventKind::Up, EventKind::Down, EventKind::Missing, EventKind::Missing}));
    EXPECT_FALSE(w.device->is_open());
    // The handle is already gone while the device waits, so writes are refused instead of being
    // kept for later.
    EXPECT_EQ(w.device->write(CanMessage{1, {}, 0, CanMsgFlags(), 0}).error(), DriverStatus(obERR_INVHANDLE));
    const auto down = w.events->times_of(EventKind::Down);
    const auto missing = w.events->times_of(EventKind::Missing);
    ASSERT_EQ(down.size(), 1u);
    // The first Missing comes with the loss and the second from the failed reopen; the second is
    // the one that has to lie at least the retry delay after Down.
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_GE(missing[1] - down[0], retry);  // the reopen waited for the retry delay
    EXPECT_TRUE(log.contains(logging::Level::Error, "ostbus::network_system::can_device",
                             "Failed to read from CAN handle: obERR_NOCARD, exiting read thread"));

    // The same EAN and serial give the same identity, so the device finds its channel again
    // without a new configuration.
    ASSERT_GE(obsim_add_interface(R"({"ean": "20-00000-01234-5", "serial": 12345, "channels": 2})"), 0);
    EXPECT_EQ(w.events->first(5), (Kinds{EventKind::Up, EventKind::Down, EventKind::Missing, EventKind::Missing,
                                         EventKind::Up}));
    EXPECT_TRUE(w.device->is_open());
}

TEST_F(CanDeviceTest, ChannelLostAndBackWithinTheRetryDelayIsStillReported) {
    auto bus = bus_of(channel(0));
    CanDeviceConfig config = config_for(channel(0));
    // Long enough for the removal and the return below to happen before the device first looks for
    // the channel.
    config.retry_delay = 1s;
    Watched w = start("dev", bus, config);
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});

    // Unplugged and plugged in again before the device looks for it: what the driver held
    // for the old channel is gone all the same, and the users learn it.
    ASSERT_EQ(obsim_remove_interface(0), 0);
    ASSERT_GE(obsim_add_interface(R"({"ean": "20-00000-01234-5", "serial": 12345, "channels": 2})"), 0);
    EXPECT_EQ(w.events->first(3), (Kinds{EventKind::Up, EventKind::Down, EventKind::Missing}));
    // Only the last event is compared, since the steps between this Missing and Up are left open.
    // back() is valid because Up was already recorded.
    EXPECT_TRUE(ost_test::eventually([&] { return w.events->kinds().back() == EventKind::Up; }));
    EXPECT_TRUE(w.device->is_open());
}

TEST_F(CanDeviceTest, LastOpenStatusTellsWhyTheChannelDidNotOpen) {
    auto bus = bus_of(channel(0));
    Watched fresh = start("fresh", bus, config_for(channel(0)));
    ASSERT_EQ(fresh.events->first(1), Kinds{EventKind::Up});
    EXPECT_EQ(fresh.device->last_open_status(), DriverStatus(obOK));
    // Closes the first device, so the failures injected next are met by the new one alone.
    fresh = {};

    // A count this large outlasts the retries: the device stays misconfigured until the injections
    // are cleared, and the status can be read without a race.
    ASSERT_EQ(obsim_inject(OBSIM_OPEN_CHANNEL, 0, -1, obERR_NOHANDLES, 1000000), 0);
    Watched w = start("dev", bus, config_for(channel(0)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Misconfigured});
    EXPECT_EQ(w.device->last_open_status(), DriverStatus(obERR_NOHANDLES));
    obsim_clear_injections();
    // This retry comes about a second later, not after the 50 ms of config_for, as the table of
    // injected statuses also notes.
    ASSERT_EQ(w.events->first(2), (Kinds{EventKind::Misconfigured, EventKind::Up}));
    EXPECT_EQ(w.device->last_open_status(), DriverStatus(obOK));
}

TEST_F(CanDeviceTest, TransmitAcknowledgementsFollowTheSettingOnTheOpenChannelAndEveryReopening) {
    // The value of each acknowledgement setting (I/O control 7) the driver was given.
    const auto ack_settings = [] {
        std::vector<std::int64_t> values;
        for (const obsim_call& c : calls(OBSIM_IO_CTL)) {
            // In the call log, args[1] is the control function and args[3] the value handed over
            // with it.
            if (c.args[1] == obIOCTL_SET_TXACK) values.push_back(c.args[3]);
        }
        return values;
    };
    auto bus = bus_of(channel(0));
    Watched w = start("dev", bus, config_for(channel(0)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});
    EXPECT_EQ(ack_settings(), (std::vector<std::int64_t>{1}));

    EXPECT_EQ(w.device->set_tx_acks(false), DriverStatus(obOK));
    // The setting reaches the open channel at once: one more control call and no reopening.
    EXPECT_EQ(ack_settings(), (std::vector<std::int64_t>{1, 0}));

    // A reopening keeps the setting.
    obsim_clear_call_log();
    CanDeviceConfig silent = config_for(channel(0));
    // Any changed field would do; switching to silent makes the device close and open its channel.
    silent.silent = true;
    w.device->set_config(silent);
    ASSERT_TRUE(ost_test::eventually([&] { return w.events->kinds().size() >= 3; }));
    EXPECT_EQ(w.events->first(3), (Kinds{EventKind::Up, EventKind::Down, EventKind::Up}));
    // The log was cleared before the reopening, so the single 0 is what the new open sent. A
    // device that forgot the setting would send 1.
    EXPECT_EQ(ack_settings(), (std::vector<std::int64_t>{0}));
}

TEST_F(CanDeviceTest, ExclusiveDeviceTakesTheBusFromAnotherAndGivesItBack) {
    auto bus = bus_of(channel(0));
    Watched first = start("first", bus, config_for(channel(0)));
    ASSERT_EQ(first.events->first(1), Kinds{EventKind::Up});

    CanDeviceConfig exclusive = config_for(channel(0));
    exclusive.exclusive = true;
    // Cleared so that the search below sees only the opens made after the exclusive device
    // appeared.
    obsim_clear_call_log();
    Watched second = start("second", bus, exclusive);
    // The second claims the flag; the first reopens, is refused and waits; the second
    // opens once the first's channel is closed (it may have to retry once for that).
    EXPECT_TRUE(ost_test::eventually([&] { return second.device->state_name() == "up"; }));
    EXPECT_EQ(second.events->kinds().back(), EventKind::Up);
    EXPECT_TRUE(bus->settings().exclusive);
    // The first device loses the channel without having failed itself: the claim changes the bus's
    // settings, which makes it reopen.
    EXPECT_EQ(first.events->first(3), (Kinds{EventKind::Up, EventKind::Down, EventKind::Busy}));
    bool exclusive_open = false;
    for (const obsim_call& c : calls(OBSIM_OPEN_CHANNEL)) {
        // A negative status is a failed open, so refused exclusive attempts are not counted.
        if (c.status >= 0 && c.args[1] == 0x228) exclusive_open = true;
    }
    EXPECT_TRUE(exclusive_open);

    // Letting go of the exclusive device gives the flag back; the first comes up again.
    second = {};
    // Checked without waiting: the flag is back before the release of the device returns.
    EXPECT_FALSE(bus->settings().exclusive);
    EXPECT_TRUE(ost_test::eventually([&] { return first.device->state_name() == "up"; }));
    EXPECT_EQ(first.events->kinds().back(), EventKind::Up);

    // Giving up exclusive use by configuration releases the flag too.
    Watched third = start("third", bus, exclusive);
    // Both conditions together, as the state alone does not tell that the claim is on the bus.
    ASSERT_TRUE(ost_test::eventually([&] { return third.device->state_name() == "up" && bus->settings().exclusive; }));
    third.device->set_config(config_for(channel(0)));
    // The device stays up, now in shared use, which is why the first one can open the same channel
    // next to it.
    EXPECT_TRUE(ost_test::eventually([&] { return !bus->settings().exclusive && third.device->state_name() == "up"; }));
    EXPECT_TRUE(ost_test::eventually([&] { return first.device->state_name() == "up"; }));
}

// The claimant goes on the bus, or only takes its settings and stays off it.
class LateBusNoticeTest : public CanDeviceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateBusNoticeTest, OfItsOwnClaimLeavesTheClaimantAsItIs) {
    const bool bus_on = GetParam();
    const std::string settled = bus_on ? "up" : "configured";
    const EventKind settled_kind = bus_on ? EventKind::Up : EventKind::Configured;
    auto bus = bus_of(channel(0));
    // On the bus of channel 0 but opening channel 1: it receives that bus's notices, yet its own
    // handle does not stand in the way of the claimant's exclusive open.
    Watched other = start("other", bus, config_for(channel(1)));
    ASSERT_EQ(other.events->first(1), Kinds{EventKind::Up});

    // The bus runs its subscribers in order on its own thread: one subscribed before the
    // claimant holds the bus's first Reconfigure back until the claimant has settled, one
    // subscribed after it (before it claims) notes that the claimant has had it.
    struct Late {
        // Guards `claimant`, which the test sets while the bus thread may read it.
        std::mutex mutex;
        // Weak, so that the held callback does not keep the device alive.
        std::weak_ptr<CanDevice> claimant;
        // Taken by the first Reconfigure through exchange, so later notices pass without being
        // held.
        std::atomic<bool> armed{true};
        std::string settled;
        std::atomic<bool> claimant_settled{false};
        std::atomic<bool> delivered{false};
    };
    auto late = std::make_shared<Late>();
    late->settled = settled;
    Subscription hold = subscribe_fn(bus->notifier(), [late](const DeviceEvent& event, std::uint32_t) {
        // Both tests matter: other kinds of event must not use up the single hold.
        if (event.kind() != EventKind::Reconfigure || !late->armed.exchange(false)) return;
        // Runs on the bus thread and blocks it, so the notice cannot reach the claimant before it
        // has settled. The wait is bounded, and the stored result tells whether it got there.
        late->claimant_settled = ost_test::eventually([&] {
            std::lock_guard lock(late->mutex);
            const std::shared_ptr<CanDevice> device = late->claimant.lock();
            return device && device->state_name() == late->settled;
        });
    });
    CanDeviceConfig exclusive = config_for(channel(0));
    exclusive.exclusive = true;
    exclusive.bus_on = bus_on;
    obsim_clear_call_log();
    Subscription after;
    // The callback runs before set_config: the claimant is known to the hold, and `after` is
    // subscribed, before the claim can cause a notice.
    Watched claimant = start("claimant", bus, exclusive, [&](const std::shared_ptr<CanDevice>& device) {
        {
            std::lock_guard lock(late->mutex);
            late->claimant = device;
        }
        after = subscribe_fn(bus->notifier(), [late](const DeviceEvent& event, std::uint32_t) {
            // Since subscribers run in order, reaching this one means the claimant's own handler
            // has already returned.
            if (event.kind() == EventKind::Reconfigure && !late->armed) late->delivered = true;
        });
    });

    ASSERT_TRUE(ost_test::eventually([&] { return late->delivered.load(); }));
    // If the hold had timed out, the notice would not have been late and the checks below would
    // show nothing.
    ASSERT_TRUE(late->claimant_settled);
    // The claimant already runs with the settings the notice is about: it stays as it is.
    EXPECT_EQ(claimant.events->kinds(), Kinds{settled_kind});
    // A claimant that took its own notice for news would have added Down and a second settled
    // event to the list.
    EXPECT_EQ(claimant.device->state_name(), settled);
    EXPECT_EQ(claimant.device->is_open(), bus_on);
    std::size_t exclusive_opens = 0;
    for (const obsim_call& c : calls(OBSIM_OPEN_CHANNEL)) {
        if (c.status >= 0 && c.args[1] == 0x228) ++exclusive_opens;
    }
    // Also 1 when the claimant stays off the bus: it opens the channel to take its settings and
    // closes it again, so is_open() is false there.
    EXPECT_EQ(exclusive_opens, 1u);
    // The other device's channel no longer fits the bus: it reopens and is refused.
    EXPECT_EQ(other.events->first(3), (Kinds{EventKind::Up, EventKind::Down, EventKind::Busy}));

    // A real change of the bus's settings still reopens the claimant.
    bus->set_bus_config(BusConfig::classic(timing(500000)));
    // The same path as on any change, ending in the state the configuration asks for, Up or
    // Configured.
    EXPECT_EQ(claimant.events->first(3), (Kinds{settled_kind, EventKind::Down, settled_kind}));
    // Off the bus there is no handle, and bus_params would answer with an error.
    if (!bus_on) return;
    auto params = claimant.device->bus_params();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->config.nominal.bit_rate, 500000);
}

INSTANTIATE_TEST_SUITE_P(CanDeviceTest, LateBusNoticeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OnTheBus" : "OffTheBus");
                         });

TEST_F(CanDeviceTest, ConfigurationChangedAndChangedBackKeepsTheLastOne) {
    auto bus = bus_of(channel(0));
    const CanDeviceConfig normal = config_for(channel(0));
    Watched w = start("dev", bus, normal);
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});

    CanDeviceConfig silent = normal;
    // Each of the two calls may lead to a reopening, or the device may see only the last; the case
    // therefore checks the end state and not the events.
    silent.silent = true;
    w.device->set_config(silent);
    w.device->set_config(normal);
    // A reopen for the bus applies whatever is still pending at the latest: once it is
    // up at the new bit rate, the device runs the last configuration given.
    bus->set_bus_config(BusConfig::classic(timing(500000)));
    // Waiting for the new rate as well as for "up" keeps an earlier open at 250k from ending the
    // wait too soon.
    ASSERT_TRUE(ost_test::eventually([&] {
        const auto params = w.device->bus_params();
        return w.device->state_name() == "up" && params && params->config.nominal.bit_rate == 500000;
    }));
    EXPECT_FALSE(w.device->config().silent);
    const auto output = calls(OBSIM_SET_BUS_OUTPUT_CONTROL);
    ASSERT_FALSE(output.empty());
    // Only the last call counts, as a silent opening in between may have left its own entry in the
    // log.
    EXPECT_EQ(output.back().args[1], obDRIVER_NORMAL);
}

TEST_F(CanDeviceTest, RefusedExclusiveClaimWaitsTheRetryDelayBetweenAttempts) {
    ost_test::CaptureLog log;
    auto bus = bus_of(channel(0));
    CanDeviceConfig exclusive = config_for(channel(0));
    exclusive.exclusive = true;
    // Counts the bus's notices so that the test can tell when the holder's claim has gone round.
    auto notices = std::make_shared<std::atomic<int>>(0);
    Subscription count = subscribe_fn(bus->notifier(), [notices](const DeviceEvent& event, std::uint32_t) {
        if (event.kind() == EventKind::Reconfigure) ++*notices;
    });
    Watched holder = start("holder", bus, exclusive);
    ASSERT_EQ(holder.events->first(1), Kinds{EventKind::Up});
    // The bus's notice of the claim may still be on its way; a device started before it
    // has gone round would take it for a reason to try again at once.
    ASSERT_TRUE(ost_test::eventually([&] { return notices->load() >= 1; }));

    Watched other = start("other", bus, exclusive);
    // Five events hold three attempts, Busy each time, with a Down before each new one.
    ASSERT_EQ(other.events->first(5),
              (Kinds{EventKind::Busy, EventKind::Down, EventKind::Busy, EventKind::Down, EventKind::Busy}));
    const auto busy = other.events->times_of(EventKind::Busy);
    ASSERT_GE(busy.size(), 3u);
    // Measured from one refusal to the next. A device that reacted to its own failed claim would
    // try again at once and fall short of 50 ms.
    EXPECT_GE(busy[1] - busy[0], retry);
    EXPECT_GE(busy[2] - busy[1], retry);
    const std::string target = "ostbus::network_system::can_device";
    EXPECT_TRUE(log.contains(logging::Level::Debug, target,
                             "CanDevice::opening: 01234-5/12345/0 claimed exclusive access to bus "
                             "Some(\"bus-01234-5/12345/0\")"));
    EXPECT_TRUE(log.contains(logging::Level::Debug, target,
                             "CanDevice::opening: 01234-5/12345/0 failed to claim exclusive access to bus "
                             "Some(\"bus-01234-5/12345/0\")"));

    holder = {};
    // With the flag given back, the next attempt's claim succeeds, so no new configuration is
    // needed to hand the bus over.
    EXPECT_TRUE(ost_test::eventually([&] { return other.device->state_name() == "up"; }));
    // The flag is set again, now on behalf of the other device.
    EXPECT_TRUE(bus->settings().exclusive);
}

TEST_F(CanDeviceTest, ReleasingFromInsideItsOwnFrameSubscriberDoesNotHang) {
    auto bus0 = bus_of(channel(0));
    auto bus1 = bus_of(channel(1));
    Watched talker = start("talker", bus1, config_for(channel(1)));
    ASSERT_EQ(talker.events->first(1), Kinds{EventKind::Up});

    // The only owner lives in a box that the subscriber empties on the first frame.
    struct Box {
        std::mutex mutex;
        std::shared_ptr<CanDevice> device;
        std::atomic<bool> released{false};
    };
    auto box = std::make_shared<Box>();
    {
        Watched listener = start("listener", bus0, config_for(channel(0)));
        ASSERT_EQ(listener.events->first(1), Kinds{EventKind::Up});
        // When this block ends the recorder and its share of the device are gone, and the box
        // holds the only owner. No lock is needed, as nothing else uses the box yet.
        box->device = listener.device;
    }
    Subscription sub = subscribe_fn(box->device->notifier(), [box](const CanDeviceEvent& event, std::uint32_t) {
        if (event.kind() != EventKind::Payload) return;
        std::shared_ptr<CanDevice> last;
        {
            std::lock_guard lock(box->mutex);
            // Moved out under the lock and released after it, so the shutdown does not run while
            // the box's mutex is held.
            last = std::move(box->device);
        }
        last.reset();  // shutdown on the read thread
        box->released = true;
    });
    // Writes repeatedly until a frame has reached the subscriber; a refused write is simply
    // followed by another.
    ASSERT_TRUE(ost_test::eventually([&] {
        (void)talker.device->write(CanMessage{1, {1}, 1, CanMsgFlags(), 0});
        return box->released.load();
    }));
    // Polled instead of read once, because the shutdown began on another thread and may still be
    // finishing.
    EXPECT_TRUE(ost_test::eventually([] { return obsim_open_handle_count() == 1; }));  // the talker's
}

TEST_F(CanDeviceTest, ReleasingFromInsideAStateCallbackDoesNotHang) {
    auto bus = bus_of(channel(0));
    struct Box {
        std::mutex mutex;
        std::shared_ptr<CanDevice> device;
        std::atomic<bool> released{false};
    };
    // Up and Down are published at different points of the reopening, so releasing inside each one
    // interrupts the device at a different step.
    for (EventKind trigger : {EventKind::Up, EventKind::Down}) {
        SCOPED_TRACE(event_kind_name(trigger));
        auto box = std::make_shared<Box>();
        {
            Watched w = start("dev", bus, config_for(channel(0)));
            ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});
            // The recorder's Watched ends with this block, leaving the box as the only owner.
            box->device = w.device;
        }
        Subscription sub = subscribe_fn(box->device->notifier(), [box, trigger](const CanDeviceEvent& e, std::uint32_t) {
            // Other events leave the box alone; after the first match the box is empty and a
            // second one resets a null pointer, which does nothing.
            if (e.kind() != trigger) return;
            std::shared_ptr<CanDevice> last;
            {
                std::lock_guard lock(box->mutex);
                last = std::move(box->device);
            }
            last.reset();  // shutdown inside the device's own dispatch (runtime or bus thread)
            box->released = true;
        });
        {
            // Held over both calls below: the callback needs this mutex to take the device, so it
            // cannot empty the box between them and leave the second call with a null pointer.
            std::lock_guard lock(box->mutex);
            CanDeviceConfig next = box->device->config();
            // Toggled so that the configuration really differs; an equal one would cause no
            // events.
            next.silent = !next.silent;
            box->device->set_config(next);                             // Down then Up on the cfg thread
            box->device->set_bus_config(BusConfig::classic(timing(500000)));  // Down on the bus thread
        }
        ASSERT_TRUE(ost_test::eventually([&] { return box->released.load(); }));
        EXPECT_TRUE(ost_test::eventually([] { return obsim_open_handle_count() == 0; }));
        // Back to 250k, so that the 500k of the next round is a change again and not ignored.
        bus->set_bus_config(BusConfig::classic(timing(250000)));
    }
}

TEST_F(CanDeviceTest, ReleasingWhileOpeningLeavesNothingOpen) {
    auto bus = bus_of(channel(0));
    for (int i = 0; i < 20; ++i) {
        CanDeviceConfig config = config_for(channel(0));
        // Mixes the cases: round 1 is exclusive and released at once, round 3 is exclusive and
        // released when open, round 0 is shared and released when open.
        config.exclusive = (i % 2) == 1;
        auto device = CanDevice::create("dev", bus, config);
        ASSERT_TRUE(device.has_value());
        // The result does not matter. In the other rounds the release falls wherever the opening
        // happens to be.
        if (i % 3 == 0) ost_test::eventually([&] { return (*device)->is_open(); }, 1s);
        device->reset();
        // Read with no wait: the release must not return while an opening on another thread could
        // still leave a handle behind.
        EXPECT_EQ(obsim_open_handle_count(), 0) << i;
        // A claim made by a half-finished opening has to be undone as well, or the next shared
        // device on this bus would be refused.
        EXPECT_FALSE(bus->settings().exclusive);
    }
}

TEST_F(CanDeviceTest, ReleaseTellsSubscribersClosed) {
    auto bus = bus_of(channel(0));
    Watched w = start("dev", bus, config_for(channel(0)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});
    auto events = w.events;
    w.device.reset();
    // An orderly release publishes Closed alone, with no Down before it, and the event has arrived
    // when reset() returns.
    EXPECT_EQ(events->kinds(), (Kinds{EventKind::Up, EventKind::Closed}));
}

// ---- exclusive use between processes ----

OST_SCENARIO(exclusive_holder) {
    // args: ready file, stop file
    if (args.size() != 2) return 2;
    NetworkSystem& system = NetworkSystem::instance();
    ChannelFilter filter;
    filter.serial = 12345;
    filter.channel = 0;
    auto ids = system.list_channels(filter);
    // Each step that can fail returns its own code, so the exit status the parent compares with 0
    // tells how far the child got.
    if (!ids || ids->size() != 1) return 3;
    auto found = system.get_or_create_bus(SimTest::classic(250000), ids->front());
    if (!found) return 4;
    std::shared_ptr<BusDevice> bus = std::move(*found);
    CanDeviceConfig config(ids->front());
    config.exclusive = true;
    config.retry_delay = retry;
    int result = 0;
    {
        auto device = CanDevice::create("holder", bus, config);
        if (!device) return 5;
        if (!ost_test::eventually([&] { return (*device)->state_name() == "up"; }, 10s)) return 6;
        // Written only once the channel is held exclusively: the parent starts its own device as
        // soon as this file exists.
        std::ofstream(args[0]) << "ready";
        // Sets a result instead of returning, so the bus and the driver are still let go below.
        // The limit ends the child if the parent never writes the stop file.
        if (!ost_test::eventually([&] { return std::filesystem::exists(args[1]); }, 30s)) result = 7;
    }
    bus.reset();  // the last device and bus are gone
    // Comes after the device's block and the bus reset, so nothing in this process uses the driver
    // any more.
    system.unload_driver();
    return result;
}

// A gate a thread waits at until the test opens it (bounded, so a broken test never
// hangs), and which tells whether someone waits at it.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        // Stays set once someone has arrived, so someone_waits() is also true when the test asks
        // late.
        waiting_ = true;
        changed_.notify_all();
        // The gate does not close again: after open() every later pass() returns at once.
        changed_.wait_for(lock, 30s, [&] { return open_; });
    }
    bool someone_waits() {
        std::unique_lock lock(mutex_);
        // False means that nobody arrived within 10 seconds; tests assert on it before they rely
        // on the held thread.
        return changed_.wait_for(lock, 10s, [&] { return waiting_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool open_ = false;
};

// The process's logger for one test: keeps every message, and holds the thread that
// writes a message starting with `held_prefix` at a gate.
class HoldingLog {
public:
    // Resets whatever logger is installed before putting its own in place, so this object must
    // exist before the messages a test looks for are written.
    explicit HoldingLog(std::string held_prefix) : state_(std::make_shared<State>()) {
        state_->held_prefix = std::move(held_prefix);
        logging::detail::reset_for_testing();
        logging::install(std::make_unique<Sink>(state_));
    }
    ~HoldingLog() {
        // Opened first, so a thread still held inside write() can leave before the logger is
        // reset.
        state_->gate.open();
        logging::detail::reset_for_testing();
    }
    HoldingLog(const HoldingLog&) = delete;
    HoldingLog& operator=(const HoldingLog&) = delete;

    Gate& gate() { return state_->gate; }
    // Compares the whole message, whereas holding a thread needs only the prefix to match.
    bool contains(const std::string& message) {
        std::lock_guard lock(state_->mutex);
        return std::find(state_->messages.begin(), state_->messages.end(), message) != state_->messages.end();
    }

private:
    struct State {
        std::string held_prefix;
        Gate gate;
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    class Sink final : public logging::Logger {
    public:
        explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // Accepts every level, since one of the messages searched for may be logged at a level
        // that is normally off.
        bool enabled(const logging::Metadata&) const override { return true; }
        void write(const logging::Record& record) override {
            {
                // Released before the gate below, or a held writer would block contains() and
                // every other thread that logs.
                std::lock_guard lock(state_->mutex);
                state_->messages.emplace_back(record.message);
            }
            // A message shorter than the prefix gives a shorter substring and does not match.
            if (record.message.substr(0, state_->held_prefix.size()) == state_->held_prefix) state_->gate.pass();
        }

    private:
        // Shared with HoldingLog, so the gate and the messages last as long as either of them.
        std::shared_ptr<State> state_;
    };
    std::shared_ptr<State> state_;
};

TEST_F(CanDeviceTest, TimerArmedForAnEarlierHandleLeavesTheDeviceUp) {
    HoldingLog log("Failed to read from CAN handle");
    auto bus0 = bus_of(channel(0));
    auto bus1 = bus_of(channel(1));
    Watched w = start("dev", bus0, config_for(channel(0)));
    Watched talker = start("talker", bus1, config_for(channel(1)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});
    ASSERT_EQ(talker.events->first(1), Kinds{EventKind::Up});

    // One read fails: the reader notes the channel gone, and is held before it arms the
    // timer that takes the device out of up.
    ASSERT_EQ(obsim_inject(OBSIM_READ_WAIT, 0, -1, obERR_HARDWARE, 1), 0);
    // Gives the device's read something to return, so that the injected failure is met.
    ASSERT_TRUE(talker.device->write(CanMessage{1, {1}, 1, CanMsgFlags(), 0}).has_value());
    // From here on the old reader stands in its log call, after noting the loss and before arming
    // the timer.
    ASSERT_TRUE(log.gate().someone_waits());
    // Meanwhile a change of configuration reopens the channel.
    CanDeviceConfig changed = config_for(channel(0));
    // 51 ms instead of 50: a difference with no other effect that is still enough to count as a
    // new configuration and reopen the channel.
    changed.retry_delay = retry + 1ms;
    w.device->set_config(changed);
    // The loss noted by the held reader is told as Missing even though the reopening was caused by
    // the configuration.
    ASSERT_EQ(w.events->first(4), (Kinds{EventKind::Up, EventKind::Down, EventKind::Missing, EventKind::Up}));

    // Now the old reader arms the timer: it was meant for the handle that is gone.
    log.gate().open();
    // Ends on the log message or on a fifth event, so a timer that wrongly took the device down
    // shows in the next check without a long wait.
    ASSERT_TRUE(ost_test::eventually([&] {
        return log.contains("CanDevice dev: timer event of an earlier state ignored") || w.events->kinds().size() > 4;
    }));
    EXPECT_EQ(w.events->kinds(), (Kinds{EventKind::Up, EventKind::Down, EventKind::Missing, EventKind::Up}));
    EXPECT_EQ(w.device->state_name(), "up");
}

TEST_F(CanDeviceTest, LossAtTheEndOfABurstEndsTheBatchWithALossMarkAndIsToldOnce) {
    auto bus0 = bus_of(channel(0));
    Watched w = start("dev", bus0, config_for(channel(0)));
    ASSERT_EQ(w.events->first(1), Kinds{EventKind::Up});
    // Talks to the driver directly, so the burst is not slowed or watched by a second CanDevice.
    const obHandle talker = obOpenChannel(1, 0);
    ASSERT_GE(talker, 0);
    // The same timing as the device's bus: with 13 and 2 quanta after the sync quantum, the sample
    // point is 14 of 16, or 87.5 %.
    ASSERT_EQ(obSetBusParams(talker, 250000, 13, 2, 1, 1, 0), obOK);
    ASSERT_EQ(obBusOn(talker), obOK);
    const auto write = [&](std::uint32_t id) { return obWrite(talker, id, "\x01", 1, 0); };

    // The device's read thread is held in a subscriber on its first batch while a burst
    // overflows the driver's receive queue; nothing comes after the burst.
    auto gate = std::make_shared<Gate>();
    // Holds the read thread in its first delivery. Once the gate is open, later batches pass
    // straight through.
    Subscription hold = subscribe_fn(w.device->notifier(), [gate](const CanDeviceEvent& event, std::uint32_t) {
        if (event.kind() == EventKind::Payload) gate->pass();
    });
    ASSERT_EQ(write(0), obOK);
    // The burst must not start until the read thread is held, or it could drain the queue while
    // the frames are being written.
    ASSERT_TRUE(gate->someone_waits());
    constexpr std::uint32_t burst = 2000;
    // Identifiers 1 to 1999, so with the first frame 2000 are sent, numbered in sending order.
    for (std::uint32_t id = 1; id < burst; ++id) ASSERT_EQ(write(id), obOK);
    gate->open();

    const auto marks = [&] {
        std::size_t n = 0;
        for (const CanMessage& frame : w.events->frames()) n += is_loss_mark(frame) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(ost_test::eventually([&] { return marks() > 0; })) << "the loss was never told";
    std::vector<CanMessage> seen = w.events->frames();
    // At least one real frame besides the mark, so that the checks on order below have something
    // to look at.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(is_loss_mark(seen.back()));
    EXPECT_EQ(seen.back().flag, CanMsgFlags(CanMsgFlags::ERROR_FRAME | CanMsgFlags::SW_OVERRUN));
    seen.pop_back();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Identifiers equal to their positions show that the frames kept are the earliest ones,
        // without a gap; the loss lies wholly at the end.
        ASSERT_EQ(seen[i].id, i);
        // The loss is told by the mark alone and not by a flag on an ordinary frame as well.
        EXPECT_FALSE(seen[i].flag.any(overrun_flags)) << i;
    }
    // Fewer than 2000 arrived, so the queue really overflowed and the mark is not a false alarm.
    EXPECT_LT(seen.size(), burst);

    // The next frame the driver keeps carries the same loss: it is not told again.
    w.events->clear();
    // 0x7FF is 2047, above the highest identifier of the burst, so this frame cannot be taken for
    // a late one.
    ASSERT_EQ(write(0x7FF), obOK);
    ASSERT_TRUE(ost_test::eventually([&] { return !w.events->frames().empty(); }));
    const std::vector<CanMessage> after = w.events->frames();
    // Just the frame itself, with no second loss mark before it.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, 0x7FFu);
    EXPECT_FALSE(after[0].flag.any(overrun_flags));
    EXPECT_EQ(obClose(talker), obOK);
}

TEST_F(CanDeviceTest, ExclusiveHolderInAnotherProcessKeepsTheDeviceBusy) {
    ost_test::TempDir dir;
    const auto ready = dir.path() / "ready";
    const auto stop = dir.path() / "stop";
    auto child = ost_test::start_scenario("exclusive_holder", {ready.string(), stop.string()});
    ASSERT_TRUE(child.has_value());
    // The child must hold the channel first; otherwise this process could open it and the child
    // would be the one refused.
    ASSERT_TRUE(ost_test::eventually([&] { return std::filesystem::exists(ready); }, 20s));

    auto bus = bus_of(channel(0));
    Watched w = start("dev", bus, config_for(channel(0)));
    // The exclusive flag of this process's bus belongs to another BusDevice than the child's, so
    // the refusal is met at the driver and the device keeps retrying.
    EXPECT_EQ(w.events->first(3), (Kinds{EventKind::Busy, EventKind::Down, EventKind::Busy}));

    dir.write("stop", "");
    // Exit code 0 means that the child saw the stop file and let go of everything; the device can
    // open only after that.
    EXPECT_EQ(child->wait(20s), std::optional<int>(0));
    EXPECT_TRUE(ost_test::eventually([&] { return w.device->state_name() == "up"; }));
    EXPECT_EQ(w.events->kinds().back(), EventKind::Up);
}

}  // namespace
}  // namespace ostbus
