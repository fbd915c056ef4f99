/*
 * Drives state machines through small handler functions and compares the trace those handlers
 * leave. A handler gets the context, an event and a tag, and returns either stay or a transition;
 * on a transition the machine itself sends Exit to the old state and Entry to the new one. The
 * first group covers this order and machines linked through a notifier. A scenario with its own
 * exit code covers a machine that reaches itself again, which is fatal. The last tests use two
 * threads to show that dispatches, and reads of the state name, wait for one another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ostbus/state_machine/fsm.hpp"
#include "ostbus/state_machine/notifier.hpp"
#include "platform/log.hpp"
#include "test_event.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using ostbus::EventKind;
using ostbus::Notifier;
using ostbus::StateMachine;
using ostbus_test::TestEvent;

// ---- A traced machine: a --Up--> b, whose entry moves on to c at once. ----

struct Traced {
    // Held by shared_ptr so that two machines can write into one trace and show how their handlers
    // nest.
    std::shared_ptr<std::vector<std::string>> trace = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<Notifier<TestEvent>> publish_to;  // Up is passed on here, when set
};
using TracedMachine = StateMachine<Traced, TestEvent>;
using TracedResult = TracedMachine::Result;

// Adds one line per handler call, as state:kind/tag. Up with tag 3 in state a gives "a:Up/3".
void record(Traced& context, const char* state, const TestEvent& event, std::uint32_t tag) {
    context.trace->push_back(fmt::format("{}:{}/{}", state, ostbus::event_kind_name(event.kind()), tag));
}

TracedResult state_c(Traced& context, const TestEvent& event, std::uint32_t tag) {
    record(context, "c", event, tag);
    return TracedResult::stay();
}

// Leaves again on its own Entry, so a machine passes through b within a single dispatch and is
// never seen resting there.
TracedResult state_b(Traced& context, const TestEvent& event, std::uint32_t tag) {
    record(context, "b", event, tag);
    if (event.kind() == EventKind::Entry) return TracedResult::transition(&state_c);
    if (event.kind() == EventKind::Exit) return TracedResult::transition(&state_b);  // must be ignored
    return TracedResult::stay();
}

TracedResult state_a(Traced& context, const TestEvent& event, std::uint32_t tag) {
    record(context, "a", event, tag);
    if (event.kind() == EventKind::Up) {
        // Published before the transition is returned, so whatever the subscribers do is traced
        // between this state's Up and its Exit.
        if (context.publish_to) context.publish_to->notify(TestEvent(EventKind::Payload, {1}));
        return TracedResult::transition(&state_b);
    }
    // A transition to the current state is not the same as stay: it still runs Exit and Entry.
    if (event.kind() == EventKind::Down) return TracedResult::transition(&state_a);
    return TracedResult::stay();
}

// Handlers are plain functions, so a state is identified by comparing its address.
const char* traced_names(TracedMachine::Handler handler) {
    if (handler == &state_a) return "a";
    if (handler == &state_b) return "b";
    if (handler == &state_c) return "c";
    return "unknown";
}

std::shared_ptr<TracedMachine> make_traced(std::string name = "traced") {
    return TracedMachine::create(std::move(name), &state_a, &traced_names);
}

// One row of the table: the events to dispatch with their tags, then the full trace and the state
// name expected afterwards. An empty event list checks that creating a machine runs no handler.
struct DispatchCase {
    const char* what;
    std::vector<std::pair<EventKind, std::uint32_t>> events;
    std::vector<std::string> trace;
    const char* final_state;
};

TEST(StateMachine, DispatchRunsHandlersWithExitAndEntryOnEveryTransition) {
    const std::vector<DispatchCase> cases = {
        {"never started: no entry action", {}, {}, "a"},
        {"entry dispatched by the owner", {{EventKind::Entry, 0}}, {"a:Entry/0"}, "a"},
        {"stay", {{EventKind::Busy, 4}}, {"a:Busy/4"}, "a"},
        {"transition to itself runs exit and entry", {{EventKind::Down, 5}},
         {"a:Down/5", "a:Exit/0", "a:Entry/0"}, "a"},
        {"entry that moves on; exit cannot redirect", {{EventKind::Up, 3}},
         {"a:Up/3", "a:Exit/0", "b:Entry/0", "b:Exit/0", "c:Entry/0"}, "c"},
        {"events after the chain reach the state it ended in", {{EventKind::Up, 1}, {EventKind::Down, 2}},
         {"a:Up/1", "a:Exit/0", "b:Entry/0", "b:Exit/0", "c:Entry/0", "c:Down/2"}, "c"},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto machine = make_traced();
        // The tag belongs to the dispatched event alone. Up with tag 3 is traced as "a:Up/3",
        // while the Exit and Entry calls it causes carry tag 0.
        for (const auto& [kind, tag] : c.events) machine->dispatch(TestEvent(kind), tag);
        EXPECT_EQ(*machine->context().trace, c.trace);
        EXPECT_EQ(machine->state_name(), c.final_state);
    }
}

TEST(StateMachine, NamesDefaultAndUnnamedStates) {
    // An empty name falls back to "fsm", and without a naming function the state reads "unnamed".
    auto unnamed = TracedMachine::create("", &state_a, nullptr);
    EXPECT_EQ(unnamed->name(), "fsm");
    EXPECT_EQ(unnamed->state_name(), "unnamed");
    auto named = make_traced("dev0");
    EXPECT_EQ(named->name(), "dev0");
    EXPECT_EQ(named->state_name(), "a");
}

TEST(StateMachine, HandlerMayPublishToAnotherMachineOnTheSameThread) {
    auto notifier = Notifier<TestEvent>::create();
    auto upstream = make_traced("upstream");
    auto downstream = make_traced("downstream");
    downstream->context().trace = upstream->context().trace;  // one trace shows the nesting
    upstream->context().publish_to = notifier;
    // Tag 9 marks what reaches downstream through the notifier, as against the tag 0 of the direct
    // dispatch.
    downstream->subscribe_to(*notifier, 9);

    upstream->dispatch(TestEvent(EventKind::Up), 0);

    // The downstream call, "a:Payload/9", runs to its end inside upstream's Up handler, before
    // upstream leaves a. Nesting is allowed here because the two machines are different objects.
    const std::vector<std::string> expected = {"a:Up/0", "a:Payload/9", "a:Exit/0", "b:Entry/0",
                                               "b:Exit/0", "c:Entry/0"};
    EXPECT_EQ(*upstream->context().trace, expected);
    EXPECT_EQ(upstream->state_name(), "c");
    EXPECT_EQ(downstream->state_name(), "a");
    // The notifier holds the machine as a subscriber until this call ends the subscription.
    downstream->unsubscribe_all();
}

// ---- Nested dispatch of one machine on one thread ends the process. ----

class FileLogger final : public logging::Logger {
public:
    // If fopen fails, file_ stays null and enabled() answers false.
    explicit FileLogger(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
    bool enabled(const logging::Metadata&) const override { return file_ != nullptr; }
    void write(const logging::Record& record) override {
        // The message is printed by length through the precision, so it need not end in a null
        // character.
        std::fprintf(file_, "%.*s\n", static_cast<int>(record.message.size()), record.message.data());
        // Flushed after each record, because a process that ends fatally may never write out its
        // buffers.
        std::fflush(file_);
    }

private:
    std::FILE* file_;
};

// Runs until the fatal end: Up reaches state_a, which publishes a Payload, and the notifier hands
// that to the same machine while its Up is still being dispatched. The first argument is the path
// of the log file.
OST_SCENARIO(nested_dispatch) {
    logging::install(std::make_unique<FileLogger>(args.at(0)));
    auto notifier = Notifier<TestEvent>::create();
    auto machine = make_traced("loop");
    machine->context().publish_to = notifier;  // Up is published back to the machine itself
    machine->subscribe_to(*notifier, 0);
    machine->dispatch(TestEvent(EventKind::Up), 0);
    return 0;  // not reached
}

TEST(StateMachine, NestedDispatchOfTheSameMachineIsFatal) {
    ost_test::TempDir dir;
    const auto log = dir.path() / "fatal.log";
    const auto result = ost_test::run_scenario("nested_dispatch", {log.string()});
    // Checked first, since the next line dereferences the exit code.
    ASSERT_TRUE(result.exit_code.has_value());
    EXPECT_NE(*result.exit_code, 0);
    // The reason must be in the log too: a non-zero exit code alone could come from some other
    // failure.
    EXPECT_NE(ost_test::TempDir::read(log).find(
                  "nested dispatch is not allowed; dispatch must come from outside the state handler\n"),
              std::string::npos);
}

// ---- Two threads on one machine. ----

struct PingPong {
    std::vector<std::string> trace;  // unguarded: dispatch must serialise
};
using PingPongMachine = StateMachine<PingPong, TestEvent>;

// Declared ahead because ping and pong name each other as transition targets.
PingPongMachine::Result ping(PingPong& context, const TestEvent& event, std::uint32_t tag);
PingPongMachine::Result pong(PingPong& context, const TestEvent& event, std::uint32_t tag) {
    context.trace.push_back(fmt::format("pong:{}/{}", ostbus::event_kind_name(event.kind()), tag));
    // Goes straight back, so each Up sent to ping ends in ping again and leaves five lines:
    // ping:Up, ping:Exit, pong:Entry, pong:Exit, ping:Entry.
    if (event.kind() == EventKind::Entry) return PingPongMachine::Result::transition(&ping);
    return PingPongMachine::Result::stay();
}
PingPongMachine::Result ping(PingPong& context, const TestEvent& event, std::uint32_t tag) {
    context.trace.push_back(fmt::format("ping:{}/{}", ostbus::event_kind_name(event.kind()), tag));
    if (event.kind() == EventKind::Up) return PingPongMachine::Result::transition(&pong);
    return PingPongMachine::Result::stay();
}

TEST(StateMachine, DispatchesFromTwoThreadsDoNotInterleave) {
    auto machine = PingPongMachine::create("pingpong", &ping, nullptr);
    constexpr int per_thread = 300;
    auto run = [&](std::uint32_t tag) {
        for (int i = 0; i < per_thread; ++i) machine->dispatch(TestEvent(EventKind::Up), tag);
    };
    std::thread first(run, 1);
    std::thread second(run, 2);
    first.join();
    second.join();

    const std::vector<std::string>& trace = machine->context().trace;
    // Two threads with 300 events of five lines each give 3000 lines. Lost lines would show here.
    ASSERT_EQ(trace.size(), 2u * per_thread * 5);
    int from_first = 0;
    for (std::size_t i = 0; i < trace.size(); i += 5) {
        // A group may start with either thread's tag, as the order between the threads is open.
        // The four lines after it must follow without a break; a line of the other thread among
        // them would mean that two dispatches overlapped.
        ASSERT_TRUE(trace[i] == "ping:Up/1" || trace[i] == "ping:Up/2") << trace[i];
        from_first += trace[i] == "ping:Up/1";
        const std::vector<std::string> rest(trace.begin() + i + 1, trace.begin() + i + 5);
        ASSERT_EQ(rest, (std::vector<std::string>{"ping:Exit/0", "pong:Entry/0", "pong:Exit/0", "ping:Entry/0"}));
    }
    EXPECT_EQ(from_first, per_thread);
}

// Lets the test hold a handler in the middle of a dispatch. The flag is atomic because the handler
// sets it on one thread while the test polls it on another.
struct Gate {
    std::atomic<bool> entered{false};
    std::promise<void> release;
};
using GateMachine = StateMachine<Gate, TestEvent>;

GateMachine::Result gate_done(Gate&, const TestEvent&, std::uint32_t) { return GateMachine::Result::stay(); }
GateMachine::Result gate_closed(Gate& context, const TestEvent& event, std::uint32_t) {
    if (event.kind() != EventKind::Up) return GateMachine::Result::stay();
    context.entered = true;
    // Blocks the dispatch until the test sets the promise. A promise gives out its future only
    // once, so a gate serves a single Up.
    context.release.get_future().wait();
    return GateMachine::Result::transition(&gate_done);
}
const char* gate_names(GateMachine::Handler handler) { return handler == &gate_done ? "done" : "closed"; }

TEST(StateMachine, StateNameWaitsForTheDispatchInProgress) {
    auto machine = GateMachine::create("gate", &gate_closed, &gate_names);
    std::thread dispatcher([&] { machine->dispatch(TestEvent(EventKind::Up), 0); });
    auto entered = [&] { return machine->context().entered.load(); };
    // Without this wait, state_name() could run ahead of the dispatch and return "closed" at once.
    ASSERT_TRUE(ost_test::eventually(entered));

    auto name = std::async(std::launch::async, [&] { return machine->state_name(); });
    // The timeout is the wanted result: the name may not be read while the handler is held.
    EXPECT_EQ(name.wait_for(50ms), std::future_status::timeout);
    machine->context().release.set_value();
    // The waiting call sees the state after the transition, so it returns "done" and not the name
    // that was current when it was made.
    EXPECT_EQ(name.get(), "done");
    dispatcher.join();
}

}  // namespace
