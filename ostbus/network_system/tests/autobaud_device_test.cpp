// AutoBaudDevice against the simulated driver: a second channel of the same bus acts as
// another node at a known bit rate. Detection, rotation, giving up, the probe, the bus
// it finds or creates, and letting go from inside its own notifications.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ostbus/network_system/autobaud_device.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "platform/thread.hpp"
#include "test_support/wait.hpp"

namespace ostbus {

inline void PrintTo(EventKind kind, std::ostream* os) { *os << event_kind_name(kind); }

namespace {

using namespace std::chrono_literals;
using testing::SimTest;

[[maybe_unused]] ::testing::Environment* const unload_driver_at_exit =
    ::testing::AddGlobalTestEnvironment(new testing::UnloadDriverAtExit);

constexpr std::int32_t node_channel = 1;  // driver channel 1: the default interface's second channel, on bus 0

BusConfig candidate(double bit_rate, double sample_point) {
    return BusConfig::classic(BusTiming{bit_rate, sample_point, 0.001, 0.001});
}

// The candidates the RP1210 library tries, in its order.
const std::vector<BusConfig> library_candidates{candidate(250000, 0.875), candidate(500000, 0.875),
                                                candidate(1000000, 0.75), candidate(125000, 0.875)};

// Another node on the bus, on driver channel 1, at a fixed bit rate. Sending, it writes
// a frame every few milliseconds until it is released; quiet, it only acknowledges.
class Node {
public:
    enum class Mode { Sending, Quiet };

    Node(std::int32_t bit_rate, Mode mode) {
        std::int32_t count = 0;
        EXPECT_EQ(obEnumHardwareEx(&count), obOK);
        handle_ = obOpenChannel(node_channel, 0);
        EXPECT_GE(handle_, 0);
        EXPECT_EQ(obSetBusParams(handle_, bit_rate, 13, 2, 1, 1, 0), obOK);
        EXPECT_EQ(obSetBusOutputControl(handle_, obDRIVER_NORMAL), obOK);
        EXPECT_EQ(obBusOn(handle_), obOK);
        if (mode == Mode::Sending) thread_ = std::thread([this] { send_loop(); });
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
        obBusOff(handle_);
        obClose(handle_);
    }

    // Frames this node received (reads them all).
    std::vector<std::uint32_t> received_ids() {
        std::vector<std::uint32_t> ids;
        std::uint32_t id = 0, dlc = 0, flags = 0, time = 0;
        std::uint8_t data[64];
        while (obRead(handle_, &id, data, &dlc, &flags, &time) == obOK) {
            if (!(flags & obMSG_ERROR_FRAME)) ids.push_back(id);
        }
        return ids;
    }

private:
    void send_loop() {
        const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            obWrite(handle_, 0x123, data, 8, obMSG_STD);
            lock.lock();
            stopped_.wait_for(lock, 5ms, [this] { return stop_; });  // pacing, not synchronisation
        }
    }

    obHandle handle_ = -1;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

// What one subscriber of an AutoBaudDevice saw.
class Recorder {
public:
    struct Seen {
        EventKind kind;
        double bit_rate = 0;  // of a Payload
    };

    explicit Recorder(AutoBaudDevice& device) {
        subscription_ = subscribe_fn(device.notifier(), [log = log_](const DeviceEvent& event, std::uint32_t) {
            std::lock_guard lock(log->mutex);
            log->seen.push_back({event.kind(), event.config() ? event.config()->nominal.bit_rate : 0});
        });
    }

    std::vector<Seen> seen() const {
        std::lock_guard lock(log_->mutex);
        return log_->seen;
    }
    bool has(EventKind kind) const {
        const auto all = seen();
        return std::any_of(all.begin(), all.end(), [&](const Seen& s) { return s.kind == kind; });
    }
    bool wait_for(EventKind kind, std::chrono::milliseconds limit = 10s) const {
        return ost_test::eventually([&] { return has(kind); }, limit);
    }
    // The bit rates listened to before the first Up (or AutoBaudFailed), each run of one
    // rate counted once: a device that reopens on the same candidate reports it again.
    std::vector<double> listened() const {
        std::vector<double> rates;
        for (const Seen& s : seen()) {
            if (s.kind == EventKind::Up || s.kind == EventKind::AutoBaudFailed) break;
            if (s.kind == EventKind::Payload && (rates.empty() || rates.back() != s.bit_rate)) rates.push_back(s.bit_rate);
        }
        return rates;
    }
    // Everything from the first Up on, Down left out.
    std::vector<EventKind> from_up() const {
        std::vector<EventKind> kinds;
        for (const Seen& s : seen()) {
            if (s.kind == EventKind::Up || !kinds.empty()) {
                if (s.kind != EventKind::Down) kinds.push_back(s.kind);
            }
        }
        return kinds;
    }
    double last_payload_rate() const {
        const auto all = seen();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->kind == EventKind::Payload) return it->bit_rate;
        }
        return 0;
    }

private:
    struct Log {
        std::mutex mutex;
        std::vector<Seen> seen;
    };
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    Subscription subscription_;
};

class AutoBaudTest : public SimTest {
protected:
    static AutoBaudSettings settings_for(std::vector<BusConfig> candidates, std::chrono::nanoseconds each) {
        AutoBaudSettings settings;
        settings.candidates = std::move(candidates);
        settings.candidate_time = each;
        settings.identity = channel(0);
        return settings;
    }

    static std::shared_ptr<AutoBaudDevice> create(AutoBaudSettings settings) {
        auto created = AutoBaudDevice::create(std::move(settings));
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message);
        return created ? *created : nullptr;
    }

    // Whether the bus of channel 0 is gone, waiting for it. A device let go while its bus's
    // thread was publishing to it lives on in that publication's list of subscribers, and
    // with it the bus, until the publication is over: the bus then goes on that thread.
    static bool bus_gone() {
        return ost_test::eventually([] { return NetworkSystem::instance().find_bus(channel(0)) == nullptr; });
    }
};

TEST(AutoBaudTraffic, OnlyOrdinaryFramesOfAnotherNodeCount) {
    struct Case {
        const char* what;
        std::uint32_t flags;
        bool traffic;
    };
    const Case cases[] = {
        {"standard frame", CanMsgFlags::STD, true},
        {"extended remote frame", CanMsgFlags::EXT | CanMsgFlags::RTR, true},
        {"our transmission acknowledged by another node", CanMsgFlags::STD | CanMsgFlags::TXACK, true},
        {"error frame", CanMsgFlags::ERROR_FRAME, false},
        {"transmit request", CanMsgFlags::STD | CanMsgFlags::TXRQ, false},
        {"our transmission that nobody acknowledged", CanMsgFlags::STD | CanMsgFlags::TXNACK, false},
        {"unacknowledged, with an acknowledgement flag too", CanMsgFlags::TXACK | CanMsgFlags::TXNACK, false},
    };
    for (const Case& c : cases) {
        CanMessage frame{0x10, {}, 0, CanMsgFlags(c.flags), 0};
        EXPECT_EQ(is_traffic(frame), c.traffic) << c.what;
    }
}

TEST_F(AutoBaudTest, DetectsTheNodesRateAndJoinsTheBusAsANormalParticipant) {
    struct Case {
        std::int32_t node_rate;
        std::vector<double> listened;
    };
    const Case cases[] = {
        {250000, {250000}},
        {1000000, {250000, 500000, 1000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node_rate);
        ASSERT_EQ(obsim_reset(nullptr), 0);
        Node node(c.node_rate, Node::Mode::Sending);
        auto autobaud = create(settings_for(library_candidates, 100ms));
        ASSERT_NE(autobaud, nullptr);
        Recorder events(*autobaud);
        // The bus it made for the channel carries no name.
        EXPECT_EQ(autobaud->name(), "autobaud-fsm-None");
        EXPECT_EQ(autobaud->device()->name(), "candevice-autobaud-None");
        EXPECT_EQ(NetworkSystem::instance().find_bus(channel(0)), autobaud->device()->bus());

        ASSERT_TRUE(events.wait_for(EventKind::Up));
        // Subscribed right after creation: the first candidate may have been announced
        // before that.
        std::vector<double> listened = events.listened();
        if (listened.empty() || listened.front() != 250000) listened.insert(listened.begin(), 250000);
        EXPECT_EQ(listened, c.listened);
        ASSERT_TRUE(ost_test::eventually([&] { return events.from_up().size() >= 2; }));
        EXPECT_EQ(events.from_up(), (std::vector<EventKind>{EventKind::Up, EventKind::Payload}));
        EXPECT_EQ(events.last_payload_rate(), c.node_rate);
        EXPECT_EQ(autobaud->state_name(), "up");

        const CanDeviceConfig config = autobaud->device()->config();
        EXPECT_FALSE(config.silent);
        EXPECT_FALSE(config.exclusive);
        EXPECT_FALSE(autobaud->device()->bus()->settings().exclusive);
        EXPECT_EQ(autobaud->device()->bus()->settings().config.nominal.bit_rate, c.node_rate);
        EXPECT_TRUE(ost_test::eventually([&] { return autobaud->device()->state_name() == "up"; }));
    }
}

TEST_F(AutoBaudTest, ErrorFramesAloneKeepTheCandidatesRotating) {
    Node node(800000, Node::Mode::Sending);  // a rate none of the candidates has
    auto autobaud = create(settings_for(library_candidates, 40ms));
    ASSERT_NE(autobaud, nullptr);
    Recorder events(*autobaud);
    std::atomic<int> error_frames{0}, other_frames{0};
    Subscription frames = subscribe_fn(autobaud->device()->notifier(), [&](const CanDeviceEvent& event, std::uint32_t) {
        for (const CanMessage& frame : event.frames()) {
            ++(frame.flag.any(CanMsgFlags::ERROR_FRAME) ? error_frames : other_frames);
        }
    });

    // Round the list and back to the start.
    ASSERT_TRUE(ost_test::eventually([&] { return events.listened().size() >= 6; }));
    std::vector<double> listened = events.listened();
    listened.resize(6);
    const double first = listened.front();
    const auto start = std::find_if(library_candidates.begin(), library_candidates.end(),
                                    [&](const BusConfig& c) { return c.nominal.bit_rate == first; });
    ASSERT_NE(start, library_candidates.end());
    for (std::size_t i = 0; i < listened.size(); ++i) {
        const std::size_t at = (static_cast<std::size_t>(start - library_candidates.begin()) + i) % 4;
        EXPECT_EQ(listened[i], library_candidates[at].nominal.bit_rate) << i;
    }
    EXPECT_FALSE(events.has(EventKind::Up));
    // Each move reopens the device, which goes down meanwhile.
    const auto seen = events.seen();
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const Recorder::Seen& s) { return s.kind == EventKind::Down; }),
              5);
    EXPECT_GT(error_frames.load(), 0);
    EXPECT_EQ(other_frames.load(), 0);
    EXPECT_TRUE(autobaud->device()->config().silent);
    EXPECT_TRUE(autobaud->device()->config().exclusive);
    frames.unsubscribe();
}

TEST_F(AutoBaudTest, GivesUpAfterTheOverallLimitAndStaysSilentlyOpen) {
    AutoBaudSettings settings = settings_for(library_candidates, 50ms);
    settings.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto autobaud = create(settings);
    ASSERT_NE(autobaud, nullptr);
    Recorder events(*autobaud);
    struct ThreadSeen {
        std::mutex mutex;
        std::string name;
    };
    auto failed_on = std::make_shared<ThreadSeen>();
    Subscription thread_name = subscribe_fn(autobaud->notifier(), [failed_on](const DeviceEvent& event, std::uint32_t) {
        if (event.kind() != EventKind::AutoBaudFailed) return;
        std::lock_guard lock(failed_on->mutex);
        failed_on->name = platform::current_thread_name();
    });

    ASSERT_TRUE(events.wait_for(EventKind::AutoBaudFailed));
    // The subscribers are called one after the other: the recorder may have seen the
    // failure before the second subscriber has run.
    std::string failed_thread;
    EXPECT_TRUE(ost_test::eventually([&] {
        std::lock_guard lock(failed_on->mutex);
        failed_thread = failed_on->name;
        return !failed_thread.empty();
    }));
    EXPECT_EQ(failed_thread, "ostbus_step");  // the overall timer's thread
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);  // a timer never fires early
    EXPECT_FALSE(events.has(EventKind::Up));
    EXPECT_EQ(autobaud->state_name(), "fail_timeout");
    EXPECT_GE(events.listened().size(), 2u);  // it went on to other candidates before giving up

    // Final: no more candidates, and the device stays open, silent and exclusive.
    const std::size_t seen = events.seen().size();
    EXPECT_TRUE(ost_test::eventually([&] { return autobaud->device()->is_open(); }));
    EXPECT_FALSE(ost_test::eventually([&] { return events.seen().size() > seen; }, 200ms));
    EXPECT_TRUE(autobaud->device()->config().silent);
    EXPECT_TRUE(autobaud->device()->config().exclusive);
    EXPECT_EQ(autobaud->state_name(), "fail_timeout");
}

TEST_F(AutoBaudTest, BusyChannelIsReportedAndDetectionGoesOnOnceItIsFree) {
    std::int32_t count = 0;
    ASSERT_EQ(obEnumHardwareEx(&count), obOK);
    const obHandle holder = obOpenChannel(0, obOPEN_EXCLUSIVE);  // the channel in use elsewhere
    ASSERT_GE(holder, 0);
    Node node(500000, Node::Mode::Sending);
    auto autobaud = create(settings_for(library_candidates, 50ms));
    ASSERT_NE(autobaud, nullptr);
    Recorder events(*autobaud);
    ASSERT_TRUE(events.wait_for(EventKind::Busy));
    EXPECT_EQ(autobaud->state_name(), "waiting_for_can");
    EXPECT_TRUE(events.listened().empty());

    ASSERT_EQ(obClose(holder), obOK);
    ASSERT_TRUE(events.wait_for(EventKind::Up));
    EXPECT_EQ(events.last_payload_rate(), 500000);
}

TEST_F(AutoBaudTest, ProbeWrittenFromTheSecondPassIsAnsweredByAQuietNode) {
    Node node(500000, Node::Mode::Quiet);
    AutoBaudSettings settings = settings_for({candidate(250000, 0.875), candidate(500000, 0.875)}, 60ms);
    settings.probe = CanMessage{0x18EAFFFE, {0x00, 0xEE, 0x00}, 3, CanMsgFlags(CanMsgFlags::EXT), 0};
    auto autobaud = create(settings);
    ASSERT_NE(autobaud, nullptr);
    Recorder events(*autobaud);

    ASSERT_TRUE(events.wait_for(EventKind::Up));
    // Silent, the first pass cannot find a node that never sends; the probe finds it.
    // (The first candidate may have been announced before the recorder subscribed.)
    std::vector<double> listened = events.listened();
    if (listened.empty() || listened.front() != 250000) listened.insert(listened.begin(), 250000);
    EXPECT_EQ(listened, (std::vector<double>{250000, 500000, 250000, 500000}));
    EXPECT_EQ(events.last_payload_rate(), 500000);
    const std::vector<std::uint32_t> ids = node.received_ids();
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), 0x18EAFFFEu) != ids.end());
    EXPECT_FALSE(autobaud->device()->config().silent);
}

TEST_F(AutoBaudTest, EmptyCandidateListNeedsARegisteredBus) {
    ASSERT_TRUE(bus_gone());  // the bus of an earlier test
    auto refused = AutoBaudDevice::create(settings_for({}, 20ms));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "timings list cannot be empty");
    EXPECT_EQ(NetworkSystem::instance().find_bus(channel(0)), nullptr);

    // A bus already there is listened to on its own timing; the candidate timer fires
    // without anywhere to go.
    auto bus = NetworkSystem::instance().get_or_create_bus(classic(500000), channel(0));
    ASSERT_TRUE(bus.has_value());
    auto autobaud = create(settings_for({}, 20ms));
    ASSERT_NE(autobaud, nullptr);
    EXPECT_EQ(autobaud->device()->bus(), *bus);
    EXPECT_EQ(autobaud->name(), "autobaud-fsm-Some(\"bus-01234-5/12345/0\")");
    EXPECT_EQ(autobaud->device()->name(), "candevice-autobaud-Some(\"bus-01234-5/12345/0\")");
    Recorder events(*autobaud);
    ASSERT_TRUE(ost_test::eventually([&] { return autobaud->state_name() == "looking_for_traffic"; }));
    // Several candidate times: only the bus's own timing is ever announced.
    const auto elsewhere = [&] {
        for (const Recorder::Seen& s : events.seen()) {
            if (s.kind != EventKind::Down && !(s.kind == EventKind::Payload && s.bit_rate == 500000)) return true;
        }
        return false;
    };
    EXPECT_FALSE(ost_test::eventually(elsewhere, 100ms));
    EXPECT_EQ((*bus)->settings().config.nominal.bit_rate, 500000);

    Node node(500000, Node::Mode::Sending);
    ASSERT_TRUE(events.wait_for(EventKind::Up));
    // The bus's timing is announced right after Up.
    ASSERT_TRUE(ost_test::eventually([&] { return events.from_up().size() >= 2; }));
    EXPECT_EQ(events.from_up(), (std::vector<EventKind>{EventKind::Up, EventKind::Payload}));
    EXPECT_EQ(events.last_payload_rate(), 500000);
    EXPECT_EQ((*bus)->settings().config.nominal.bit_rate, 500000);
}

TEST_F(AutoBaudTest, DevicesCreatedTogetherShareOneBus) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(bus_gone());  // the bus of the round before
        std::shared_ptr<AutoBaudDevice> devices[2];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (auto& device : devices) {
            threads.emplace_back([&ready, &device, settings = settings_for(library_candidates, 100ms)]() mutable {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                auto created = AutoBaudDevice::create(std::move(settings));
                if (created) device = *created;
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(devices[0] && devices[1]);
        EXPECT_EQ(devices[0]->device()->bus(), devices[1]->device()->bus());
        EXPECT_EQ(NetworkSystem::instance().find_bus(channel(0)), devices[0]->device()->bus());
    }
}

// Letting go of the last reference from inside a notification of the device itself:
// Up (published on the device's thread) and AutoBaudFailed (on a timer thread). On Up,
// the subscriber stays until the overall time limit has passed, so that the overall
// timer is usually waiting to dispatch while the device is let go: it must not be
// joined from there.
TEST_F(AutoBaudTest, LastOwnerLetsGoFromInsideItsOwnNotification) {
    struct Case {
        const char* what;
        EventKind releasing_on;
        bool traffic;
        std::chrono::milliseconds timeout;
        bool hold_past_timeout;
    };
    const Case cases[] = {
        {"on Up", EventKind::Up, true, 1000ms, true},
        {"on AutoBaudFailed", EventKind::AutoBaudFailed, false, 200ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(obsim_reset(nullptr), 0);
        std::optional<Node> node;
        if (c.traffic) node.emplace(250000, Node::Mode::Sending);
        AutoBaudSettings settings = settings_for(library_candidates, 50ms);
        settings.timeout = c.timeout;

        struct Shared {
            std::mutex mutex;
            std::shared_ptr<AutoBaudDevice> owner;
            std::vector<EventKind> seen;
            std::atomic<bool> released{false};
        };
        auto shared = std::make_shared<Shared>();
        const auto hold_until = std::chrono::steady_clock::now() + c.timeout + 100ms;
        shared->owner = create(settings);
        ASSERT_NE(shared->owner, nullptr);
        // The device lives on with its other users (as a client that works through it).
        const std::shared_ptr<CanDevice> device = shared->owner->device();
        Subscription subscription = subscribe_fn(
            shared->owner->notifier(), [shared, c, hold_until](const DeviceEvent& event, std::uint32_t) {
                std::shared_ptr<AutoBaudDevice> last;
                {
                    std::lock_guard lock(shared->mutex);
                    shared->seen.push_back(event.kind());
                    if (event.kind() == c.releasing_on) last = std::move(shared->owner);
                }
                if (!last) return;
                if (c.hold_past_timeout) std::this_thread::sleep_until(hold_until);  // provokes the race
                last.reset();
                shared->released.store(true);
            });

        ASSERT_TRUE(ost_test::eventually([&] { return shared->released.load(); }));
        {
            std::lock_guard lock(shared->mutex);
            EXPECT_EQ(shared->seen.back(), EventKind::Closed);  // told at release, before it returned
            EXPECT_EQ(std::count(shared->seen.begin(), shared->seen.end(), EventKind::AutoBaudFailed),
                      c.releasing_on == EventKind::AutoBaudFailed ? 1 : 0);
        }
        // The helper that stops the timers lets go of the device last.
        EXPECT_TRUE(ost_test::eventually([&] { return device.use_count() == 1; }));
        EXPECT_EQ(device->notifier().subscriber_count(), 0u);  // no machine listening any more
        EXPECT_TRUE(ost_test::eventually([&] { return device->is_open(); }));
    }
}

}  // namespace
}  // namespace ostbus
