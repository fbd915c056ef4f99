/*
 * Checks who receives an event from a notifier, in which order, and how a subscription ends. The
 * tests subscribe recorders, callbacks or machines, publish events and compare the lines collected
 * in a shared log. The receipt returned by subscribing controls the subscription: unsubscribing or
 * destroying it ends delivery, and it may outlive the notifier. Changes made from inside a
 * delivery are covered, as is dropping the notifier's last owner there. Further tests run
 * publishers against subscription changes, count the process handles left behind and subscribe a
 * state machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "platform/system.hpp"
#include "test_event.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using ostbus::EventKind;
using ostbus::Subscription;
using ostbus_test::TestEvent;
using Notifier = ostbus::Notifier<TestEvent>;

// Records "<who>:<kind>/<tag>" for every delivery; shared by the subscribers of a test.
struct Log {
    // Guards lines; both add() and take() lock it.
    std::mutex mutex;
    std::vector<std::string> lines;

    void add(const std::string& who, const TestEvent& event, std::uint32_t tag) {
        std::lock_guard lock(mutex);
        lines.push_back(fmt::format("{}:{}/{}", who, ostbus::event_kind_name(event.kind()), tag));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Leaves the log empty, so each comparison sees only what was delivered since the take
        // before it.
        return std::exchange(lines, {});
    }
};

class Recorder final : public ostbus::Subscriber<TestEvent> {
public:
    Recorder(std::string who, std::shared_ptr<Log> log) : who_(std::move(who)), log_(std::move(log)) {}
    void notify(const TestEvent& event, std::uint32_t tag) override { log_->add(who_, event, tag); }

private:
    std::string who_;
    std::shared_ptr<Log> log_;
};

using Lines = std::vector<std::string>;

TEST(Notifier, DeliversInSubscriptionOrderWithEachTagAndKeepsOrderOnRemoval) {
    auto log = std::make_shared<Log>();
    auto notifier = Notifier::create();
    notifier->notify(TestEvent(EventKind::Up));  // nobody listens: nothing happens

    Subscription a = notifier->subscribe(std::make_shared<Recorder>("a", log), 10);
    Subscription b = notifier->subscribe(std::make_shared<Recorder>("b", log), 20);
    // No tag is passed here, and the callback then receives 0, as "c:Up/0" below shows.
    Subscription c = ostbus::subscribe_fn(*notifier, [log](const TestEvent& e, std::uint32_t t) { log->add("c", e, t); });
    // Ids count up from 1. A receipt that was never assigned has id 0, which a later test uses to
    // tell the two apart.
    EXPECT_EQ(a.id(), 1u);
    EXPECT_EQ(b.id(), 2u);
    EXPECT_EQ(c.id(), 3u);

    notifier->notify(TestEvent(EventKind::Up));
    EXPECT_EQ(log->take(), (Lines{"a:Up/10", "b:Up/20", "c:Up/0"}));

    EXPECT_TRUE(b.unsubscribe());
    EXPECT_FALSE(b.unsubscribe());  // twice is harmless
    notifier->notify(TestEvent(EventKind::Down));
    // With b gone from the middle, a still comes before c.
    EXPECT_EQ(log->take(), (Lines{"a:Down/10", "c:Down/0"}));
    EXPECT_EQ(notifier->subscriber_count(), 2u);

    { Subscription released = std::move(a); }  // releasing the receipt unsubscribes
    notifier->notify(TestEvent(EventKind::Busy));
    EXPECT_EQ(log->take(), (Lines{"c:Busy/0"}));
}

TEST(Notifier, ChangesDuringDeliveryTakeEffectFromTheNextEvent) {
    auto log = std::make_shared<Log>();
    auto notifier = Notifier::create();
    // A callback that needs its own receipt must be built before that receipt exists. The
    // shared_ptr gives it a place that is filled in once subscribe_fn returns.
    auto own = std::make_shared<Subscription>();
    auto added = std::make_shared<Subscription>();

    // "self" leaves during its first delivery; "adder" subscribes "late" during its first.
    *own = ostbus::subscribe_fn(*notifier, [log, own](const TestEvent& e, std::uint32_t t) {
        log->add("self", e, t);
        EXPECT_TRUE(own->unsubscribe());
    });
    // The notifier owns the callback, so a strong pointer captured in it would form a cycle and
    // keep the notifier alive.
    std::weak_ptr<Notifier> weak = notifier;
    Subscription adder = ostbus::subscribe_fn(*notifier, [log, added, weak](const TestEvent& e, std::uint32_t t) {
        log->add("adder", e, t);
        auto strong = weak.lock();
        // True only while no receipt has been stored, so "late" is subscribed once and not again
        // on the next event.
        if (strong && added->id() == 0) {
            *added = ostbus::subscribe_fn(*strong, [log](const TestEvent& e2, std::uint32_t t2) { log->add("late", e2, t2); });
        }
    });
    Subscription after = notifier->subscribe(std::make_shared<Recorder>("after", log), 0);

    notifier->notify(TestEvent(EventKind::Up));
    // All three present at the start of the delivery get Up, including "after", which follows the
    // one that left. "late" does not, although it was added before this delivery ended.
    EXPECT_EQ(log->take(), (Lines{"self:Up/0", "adder:Up/0", "after:Up/0"}));
    notifier->notify(TestEvent(EventKind::Down));
    // "self" is gone by now and "late" comes last, as the newest subscriber.
    EXPECT_EQ(log->take(), (Lines{"adder:Down/0", "after:Down/0", "late:Down/0"}));
}

TEST(Notifier, ClearAndLastReleaseDeliverClosedThenReleaseTheSubscribers) {
    auto log = std::make_shared<Log>();
    auto notifier = Notifier::create();
    auto first = std::make_shared<Recorder>("first", log);
    auto second = std::make_shared<Recorder>("second", log);
    std::weak_ptr<Recorder> watch_first = first;
    // Moved in, so the notifier is left as the only owner and the weak pointer can show when it
    // lets go.
    Subscription a = notifier->subscribe(std::move(first), 1);
    Subscription b = notifier->subscribe(std::move(second), 2);

    // Each subscriber gets Closed with its own tag before it is released.
    notifier->clear();
    EXPECT_EQ(log->take(), (Lines{"first:Closed/1", "second:Closed/2"}));
    EXPECT_TRUE(watch_first.expired());
    EXPECT_FALSE(a.unsubscribe());  // cleared already

    // A cleared notifier still takes new subscribers. Only this one is left to receive Closed when
    // the notifier itself goes.
    Subscription c = notifier->subscribe(std::make_shared<Recorder>("third", log), 3);
    std::weak_ptr<Notifier> weak = notifier;
    notifier.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(log->take(), (Lines{"third:Closed/3"}));
    EXPECT_FALSE(c.unsubscribe());  // outlives its notifier: does nothing
}

TEST(Notifier, SubscriberDroppingTheLastOwnerDuringDeliveryIsSafe) {
    auto log = std::make_shared<Log>();
    // The inner pointer is the sole owner of the notifier; the callback shares the outer one, so
    // it can drop that owner from within a delivery.
    auto owner = std::make_shared<std::shared_ptr<Notifier>>(Notifier::create());
    // A plain reference, because a second shared_ptr here would keep the notifier alive and the
    // reset would no longer end it.
    Notifier& notifier = **owner;
    Subscription a = notifier.subscribe(std::make_shared<Recorder>("a", log), 0);
    Subscription dropper = ostbus::subscribe_fn(notifier, [log, owner](const TestEvent& e, std::uint32_t t) {
        log->add("dropper", e, t);
        owner->reset();  // the device that owns the notifier goes away
    });
    Subscription c = notifier.subscribe(std::make_shared<Recorder>("c", log), 0);

    notifier.notify(TestEvent(EventKind::Up));
    // The Up delivery still reaches c after the owner was dropped in the middle of it. Closed
    // follows as a second, complete round; in that round the dropper resets a pointer that is
    // already null, which does nothing.
    EXPECT_EQ(log->take(), (Lines{"a:Up/0", "dropper:Up/0", "c:Up/0", "a:Closed/0", "dropper:Closed/0", "c:Closed/0"}));
    EXPECT_EQ(*owner, nullptr);
}

TEST(Notifier, ConcurrentPublishingAndSubscriptionChanges) {
    auto notifier = Notifier::create();
    auto delivered = std::make_shared<std::atomic<int>>(0);
    // The counter is atomic because both publishers may run this callback at the same time.
    Subscription steady = ostbus::subscribe_fn(*notifier, [delivered](const TestEvent&, std::uint32_t) { ++*delivered; });
    std::atomic<bool> done{false};

    std::vector<std::thread> publishers;
    for (int i = 0; i < 2; ++i) {
        publishers.emplace_back([&] {
            while (!done) notifier->notify(TestEvent(EventKind::Payload, {1, 2, 3}));
        });
    }
    EXPECT_TRUE(ost_test::eventually([&] { return delivered->load() > 0; }));  // publishing has begun
    for (int round = 0; round < 500; ++round) {
        // Callbacks may still run after unsubscribe returns: they own what they use.
        auto seen = std::make_shared<int>(0);
        // Both publishers may be inside the callback at once, and seen is a plain int.
        auto guard = std::make_shared<std::mutex>();
        Subscription s = ostbus::subscribe_fn(*notifier, [seen, guard](const TestEvent& e, std::uint32_t) {
            std::lock_guard lock(*guard);
            *seen += static_cast<int>(e.data.size());
        });
        // Even rounds end the subscription by hand, odd ones leave it to the receipt's destructor,
        // so both ways run against the publishers.
        if (round % 2 == 0) s.unsubscribe();
    }
    done = true;
    for (auto& t : publishers) t.join();
    // Only the steady subscriber remains of the 501 made here.
    EXPECT_EQ(notifier->subscriber_count(), 1u);
}

// Every device and waiter has notifiers, made and dropped with each connect: one that has
// been used and is gone holds nothing of the process any more (its lock's system objects
// included), so connecting again and again does not grow what the process holds.
TEST(Notifier, AUsedNotifierThatIsGoneLeavesNoHandleBehind) {
    // Goes through a whole life: subscribe, deliver, unsubscribe, drop. The notify matters, since
    // the check is about notifiers that have been used.
    const auto use_and_drop = [] {
        auto notifier = Notifier::create();
        Subscription s = ostbus::subscribe_fn(*notifier, [](const TestEvent&, std::uint32_t) {});
        notifier->notify(TestEvent(EventKind::Up));
        s.unsubscribe();
    };
    use_and_drop();  // anything made once per process is made now
    const std::size_t before = platform::open_handle_count();
    constexpr int notifiers = 50;
    for (int i = 0; i < notifiers; ++i) use_and_drop();
    // One leaked handle per notifier would add 50 and fail the check. A smaller rise is tolerated,
    // as other parts of the process may open handles meanwhile.
    EXPECT_LT(platform::open_handle_count(), before + notifiers);
}

// A machine as subscriber: subscribe_to keeps the receipt, unsubscribe_all ends it.
struct Counter {
    std::vector<std::string> seen;
};
using CounterMachine = ostbus::StateMachine<Counter, TestEvent>;
// Stays in its state whatever comes, and keeps kind and tag of each event.
CounterMachine::Result count_events(Counter& context, const TestEvent& event, std::uint32_t tag) {
    context.seen.push_back(fmt::format("{}/{}", ostbus::event_kind_name(event.kind()), tag));
    return CounterMachine::Result::stay();
}

TEST(Notifier, MachineSubscriptionsAreKeptAndEndedByTheMachine) {
    auto bus = Notifier::create();
    auto device = Notifier::create();
    auto machine = CounterMachine::create("counter", &count_events, nullptr);
    std::weak_ptr<CounterMachine> weak = machine;
    machine->subscribe_to(*bus, 0);
    // Different tags let one machine tell its sources apart: 0 for the bus, 4 for the device.
    machine->subscribe_to(*device, 4);
    bus->notify(TestEvent(EventKind::Up));
    device->notify(TestEvent(EventKind::Busy));
    EXPECT_EQ(machine->context().seen, (Lines{"Up/0", "Busy/4"}));

    machine.reset();
    ASSERT_FALSE(weak.expired());  // the notifiers hold it while subscribed
    // The receipts live inside the machine and the notifiers keep the machine alive, so dropping
    // outside pointers alone does not end it. The temporary from lock() holds the machine until
    // unsubscribe_all() has returned; it is destroyed right after that.
    weak.lock()->unsubscribe_all();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(bus->subscriber_count(), 0u);
    EXPECT_EQ(device->subscriber_count(), 0u);
}

}  // namespace
