/*
 * Exercises address claiming on a J1939 bus: waiting out a claim, defending or losing an address,
 * answering requests, releasing, and sharing one address between local channels. Each Node couples
 * a manager to a hand-driven clock and a command queue, so a test calls the manager, moves the
 * clock, runs on_timer and compares the exact commands posted and returned. BothStores runs its
 * tests once on a channel's own list and once on the shared table, whereas the SharedTable tests
 * look into the table for the protector flag, which marks the one holder that speaks for an
 * address. Child processes that are killed while holding claims show how their entries are
 * reclaimed and who takes over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostj1939lib/address_claim.hpp"
#include "ostj1939lib/shared_data_manager.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "test_support/capture_log.hpp"
#include "test_support/scenario.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace ostj1939lib;
using namespace std::chrono_literals;
using State = AddressClaimState;

// The managers of one test must agree on this key to share addresses; a test that needs a separate
// bus uses test_bus + 1.
constexpr std::uint32_t test_bus = 0x5A5A1234;
constexpr std::string_view claim_log_target = "ostj1939lib::address_claim";

using ost_test::CaptureLog;

// Time stands still until a test assigns to now, so deadlines can be compared exactly. Nodes keep
// a reference to the clock, which therefore has to outlive them.
struct TestClock {
    Instant now = Instant(1000s);
};

// One channel's manager on the test clock, its posts landing in a real command queue.
class Node {
public:
    // Delegates so that the queue is made once and its two ends can be split: the receiver goes to
    // commands_, the sender to the manager.
    Node(TestClock& clock, std::shared_ptr<SharedDataManager> table, std::int32_t handle,
         std::uint32_t bus = test_bus, bool with_sender = true)
        : Node(clock, std::move(table), handle, bus, with_sender, make_queue<TxCommand>()) {}

    AddressClaimManager& operator*() { return *manager_; }
    AddressClaimManager* operator->() { return manager_.get(); }
    // Destroys the manager alone. The table and the receiver stay, so a test can look at what the
    // manager's end left in the table.
    void drop() { manager_.reset(); }

    // Everything posted since the last call.
    std::vector<TxCommand> posted() {
        // Drains the queue until nothing is waiting. Each call therefore sees just the new
        // commands, and an expectation of an empty list proves that nothing was posted since the
        // previous call.
        std::vector<TxCommand> commands;
        while (auto got = commands_.try_receive().item) commands.push_back(std::move(*got));
        return commands;
    }

    // Claims `address` and, when `claimed`, lets its 250 ms pass; posts are dropped.
    void hold(TestClock& clock, std::uint8_t address, std::uint64_t name, bool claimed = true) {
        // A failed assertion leaves hold but not the test that called it, which runs on with the
        // failure recorded.
        ASSERT_TRUE(manager_->start_claim(address, name));
        if (claimed) {
            const auto saved = clock.now;
            // The clock jumps to the end of the wait for one timer run and is then set back, so
            // several holds in a row share the same instant. That run also completes other claims
            // of this node that are due by then; a claim meant to stay pending has to be made
            // after it.
            clock.now += 250ms;
            (void)manager_->on_timer();
            clock.now = saved;
        }
        (void)posted();
    }

private:
    // Without with_sender the sending end stays in the queue parameter and is destroyed with it,
    // so the manager has nowhere to post.
    Node(TestClock& clock, std::shared_ptr<SharedDataManager> table, std::int32_t handle, std::uint32_t bus,
         bool with_sender, std::pair<CommandSender, CommandReceiver> queue)
        : commands_(std::move(queue.second)) {
        // A null table selects the constructor for the channel's own list, and the bus key is then
        // not used.
        manager_ = table ? std::make_unique<AddressClaimManager>(std::move(table), bus, handle)
                         : std::make_unique<AddressClaimManager>(handle);
        manager_->set_clock([&clock] { return clock.now; });
        if (with_sender) manager_->set_sender(std::move(queue.first));
    }

    // Declared before manager_, and so destroyed after it: the receiving end still exists while
    // the manager is torn down.
    CommandReceiver commands_;
    std::unique_ptr<AddressClaimManager> manager_;
};

// On failure the test is marked as failed and null is returned, which a Node would take as a wish
// for the own list.
std::shared_ptr<SharedDataManager> open_table() {
    auto table = SharedDataManager::create();
    EXPECT_TRUE(table) << table.error().message;
    return table ? *table : nullptr;
}

// Returns a copy taken inside with_table, so later changes in the table do not show in it; call
// again to see them. Entries in state Unclaimed are skipped whatever their other fields hold.
std::optional<AddressClaimEntry> entry_of(SharedDataManager& table, std::int32_t handle, std::uint8_t address,
                                          std::uint32_t bus = test_bus) {
    return table.with_table([&](SharedAddressTable& t) -> std::optional<AddressClaimEntry> {
        for (const auto& entry : t.claims) {
            if (entry.state != State::Unclaimed && entry.bus_key == bus &&
                entry.channel_handle == static_cast<std::uint32_t>(handle) && entry.address == address) {
                return entry;
            }
        }
        return std::nullopt;
    });
}

J1939Message claim_from(std::uint8_t source, std::uint64_t name) { return address_claimed_message(source, name); }

J1939Message request_for_claims(std::uint8_t requester, std::uint8_t destination) {
    J1939Message request;
    request.header = {pgn_request, 6, requester, destination};
    // The payload names the requested PGN, lowest byte first: 00 EE 00 is 0xEE00, the PGN of an
    // Address Claimed message.
    request.data = std::vector<std::uint8_t>{0x00, 0xEE, 0x00};
    return request;
}

// The earliest sending time is part of the comparison, so an answer with the right frame but the
// wrong delay fails the test.
TxCommand send_at(J1939Message message, Instant not_before) { return TxSend{std::move(message), std::nullopt, not_before}; }
// With forward set to false the change is meant for the transmit thread and the application does
// not hear of it.
TxCommand event(std::uint8_t address, State state, bool protector, bool forward = true) {
    return TxEvent{address, state, protector, forward};
}
// Takes the delay from claim_delay_ms itself. Tests that use it prove that the delay is applied to
// the right NAME and address; the delay's own values are pinned in ClaimMessages.
Instant after_delay(Instant now, std::uint64_t name, std::uint8_t address) {
    return now + std::chrono::milliseconds(claim_delay_ms(name, address));
}

// The order in which a manager lists its addresses is not part of what is tested, so lists with
// several entries are sorted first.
std::vector<std::uint8_t> sorted(std::vector<std::uint8_t> addresses) {
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

TEST(ClaimMessages, CarryTheNameLeastSignificantFirstAndAFixedDelay) {
    const auto claimed = address_claimed_message(0x80, 0x0123456789ABCDEFull);
    EXPECT_FALSE(claimed.timestamp);
    EXPECT_EQ(claimed.header, (J1939Header{0xEE00, 6, 0x80, 255}));
    // Byte 0 is the lowest byte of the NAME: 0x0123456789ABCDEF begins with EF and ends with 01.
    EXPECT_EQ(claimed.data, (std::vector<std::uint8_t>{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}));
    const auto cannot = cannot_claim_message(0x0123456789ABCDEFull);
    EXPECT_EQ(cannot.header, (J1939Header{0xEE00, 6, 254, 255}));
    EXPECT_EQ(cannot.data, claimed.data);

    // FNV-1a over the eight NAME bytes and the address, modulo 154.
    EXPECT_EQ(claim_delay_ms(0, 0), 29u);
    EXPECT_EQ(claim_delay_ms(0x0123456789ABCDEFull, 0x80), 31u);
    // The multiplication spreads the small counters over all 64 bits, wrapping as unsigned
    // arithmetic does, so that the limit is tried with 400 very different NAMEs.
    for (std::uint64_t name = 0; name < 400; ++name) ASSERT_LT(claim_delay_ms(name * 0x9E3779B97F4A7C15ull, 7), 154u);
}

// The behaviour that the channel's own list and the shared table have in common.
class BothStores : public ::testing::TestWithParam<bool> {
protected:
    // Null makes the Node use its own list. Tests that call this for each Node work on one common
    // table in the shared case, because every create attaches the same one.
    std::shared_ptr<SharedDataManager> store() { return GetParam() ? open_table() : nullptr; }
    TestClock clock;
    CaptureLog log;
};
INSTANTIATE_TEST_SUITE_P(AddressClaim, BothStores, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedTable" : "OwnList"; });

TEST_P(BothStores, RefusesInvalidAndDuplicateAddressesLeavingTheStoreAsItWas) {
    Node node(clock, store(), 7);
    // 254 and 255 are the null and the global address of J1939, which no node can claim; 253, used
    // below, is the highest one that can be held.
    const struct {
        std::uint8_t address;
        std::int32_t code;
        const char* message;
    } refused[] = {{254, -1, "Invalid source address"}, {255, -1, "Invalid source address"}};
    for (const auto& row : refused) {
        auto claim = node->start_claim(row.address, 42);
        ASSERT_FALSE(claim) << int(row.address);
        EXPECT_EQ(claim.error(), (J1939Error{row.code, row.message}));
    }
    EXPECT_TRUE(log.contains(logging::Level::Error, claim_log_target, "Invalid source address"));

    ASSERT_TRUE(node->start_claim(253, 42));
    // The second claim carries another NAME and is refused all the same: within one channel the
    // address alone decides.
    auto again = node->start_claim(253, 43);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (J1939Error{-1, "Address already in use"}));
    EXPECT_TRUE(log.contains(logging::Level::Error, claim_log_target, "Address already in use"));
    ASSERT_TRUE(node->start_claim(0x20, 42));
    // Both claims are still waiting for their 250 ms; the argument true includes such pending
    // addresses. The refused claims have left no trace in the list.
    EXPECT_EQ(sorted(node->channel_addresses(true)), (std::vector<std::uint8_t>{0x20, 253}));
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target, "Starting address claim for SA FD"));
}

TEST_P(BothStores, ClaimBecomesClaimedWhenItsOwn250msHavePassed) {
    Node node(clock, store(), 7);
    const Instant start = clock.now;
    auto claim = node->start_claim(0x20, 0xABCD);
    ASSERT_TRUE(claim);
    EXPECT_EQ(*claim, address_claimed_message(0x20, 0xABCD));
    // The Address Claimed message is handed back to the caller, so the queue holds just the
    // request to be woken at the deadline.
    EXPECT_EQ(node.posted(), (std::vector<TxCommand>{TxScheduleTimeout{start + 250ms}}));

    clock.now = start + 100ms;
    ASSERT_TRUE(node->start_claim(0x21, 0xABCD));
    (void)node.posted();

    // The claims were made at 0 and 100 ms and so end at 250 and 350 ms. At 249 ms nothing is due;
    // at 250 ms the first is reported and the second's deadline is returned. The timer that comes
    // late, at 400 ms, still completes the second, and the run at 500 ms shows that nothing is
    // reported twice.
    const struct {
        Instant now;
        std::optional<Instant> next;
        std::vector<TxCommand> posts;
        std::vector<std::uint8_t> claimed;
    } steps[] = {
        {start + 249ms, start + 250ms, {}, {}},
        {start + 250ms, start + 350ms, {event(0x20, State::Claimed, true)}, {0x20}},
        {start + 300ms, start + 350ms, {}, {0x20}},
        {start + 400ms, std::nullopt, {event(0x21, State::Claimed, true)}, {0x20, 0x21}},
        {start + 500ms, std::nullopt, {}, {0x20, 0x21}},
    };
    for (const auto& step : steps) {
        clock.now = step.now;
        EXPECT_EQ(node->on_timer(), step.next) << (step.now - start).count();
        EXPECT_EQ(node.posted(), step.posts) << (step.now - start).count();
        EXPECT_EQ(sorted(node->channel_addresses(false)), step.claimed);
    }
    // The own list has no bus key, and its log messages show channel 0 instead.
    EXPECT_TRUE(log.contains(
        logging::Level::Info, claim_log_target,
        fmt::format("Successfully claimed address 20 for channel {}, client 7", GetParam() ? test_bus : 0u)));
    EXPECT_TRUE(log.contains(
        logging::Level::Info, claim_log_target,
        fmt::format("Address 21 on channel {} changing state to Claimed", GetParam() ? test_bus : 0u)));
}

// Back on the bus, a channel announces what it holds or claims there again and waits its
// 250 ms once more; an address lost stays lost, and nothing is reported before the wait
// is over.
TEST_P(BothStores, ClaimAgainAnnouncesHeldAndPendingAddressesAndWaitsAnew) {
    Node node(clock, store(), 7);
    node.hold(clock, 0x20, 0xA);                    // Claimed
    node.hold(clock, 0x21, 0xB, /*claimed=*/false);  // still waiting
    node.hold(clock, 0x22, 0xC);
    ASSERT_TRUE(node->handle_address_claimed(claim_from(0x22, 0x1), false));  // lost: Cannot Claim goes out
    (void)node.posted();

    // A second later all the original deadlines have passed, so a wait that was not started anew
    // would show at the check 249 ms after this instant.
    clock.now += 1s;
    const Instant again = clock.now;
    node->claim_again();
    // The announcements go out at once, without the pseudo-random delay, and one wake-up serves
    // both addresses. 0x22, lost to NAME 1, is absent.
    EXPECT_EQ(node.posted(), (std::vector<TxCommand>{send_at(claim_from(0x20, 0xA), again),
                                                     send_at(claim_from(0x21, 0xB), again),
                                                     TxScheduleTimeout{again + 250ms}}));
    // Address 0x20 was claimed before, but counts as waiting again until the new 250 ms are over.
    EXPECT_EQ(node->channel_addresses(false), std::vector<std::uint8_t>{});
    clock.now = again + 249ms;
    EXPECT_EQ(node->on_timer(), again + 250ms);
    EXPECT_EQ(node.posted(), std::vector<TxCommand>{});
    clock.now = again + 250ms;
    EXPECT_EQ(node->on_timer(), std::nullopt);
    EXPECT_EQ(node.posted(),
              (std::vector<TxCommand>{event(0x20, State::Claimed, true), event(0x21, State::Claimed, true)}));
    EXPECT_EQ(sorted(node->channel_addresses(false)), (std::vector<std::uint8_t>{0x20, 0x21}));

    // Without anything held, there is nothing to announce or to time.
    Node idle(clock, store(), 8);
    idle->claim_again();
    EXPECT_EQ(idle.posted(), std::vector<TxCommand>{});
}

TEST_P(BothStores, ClaimWithoutSenderIsStoredAndAnsweredButNotTimed) {
    Node node(clock, store(), 7, test_bus, /*with_sender=*/false);
    auto claim = node->start_claim(0x20, 5);
    // The missing sender is logged as an error, yet the claim succeeds and the caller gets its
    // message. What is lost is the wake-up, so somebody else has to run on_timer.
    ASSERT_TRUE(claim);
    EXPECT_EQ(*claim, address_claimed_message(0x20, 5));
    EXPECT_TRUE(log.contains(logging::Level::Error, claim_log_target, "No subscriber registered before claiming address"));
    EXPECT_EQ(node->channel_addresses(true), (std::vector<std::uint8_t>{0x20}));
    clock.now += 250ms;
    EXPECT_FALSE(node->on_timer());
    EXPECT_EQ(node->channel_addresses(false), (std::vector<std::uint8_t>{0x20}));
}

TEST_P(BothStores, ForeignClaimsAgainstOneHolder) {
    enum class Before { ClaimSent, Claimed, CannotClaim };
    // The holder's NAME is 100 in each case, so an incoming 50 wins, 200 loses and 100 is a tie.
    // Columns up to name_in describe the incoming frame and the state it meets, the rest what must
    // follow.
    const struct {
        const char* what;
        Before before;
        std::uint8_t source;
        std::size_t bytes;
        std::uint64_t name_in;
        State after;
        bool gives_up;           // a CannotClaim state change is posted
        bool answers_cannot;     // Cannot Claim after the pseudo-random delay
        bool defends;            // Address Claimed at once
    } cases[] = {
        {"lower name takes a claimed address", Before::Claimed, 0x30, 8, 50, State::CannotClaim, true, true, false},
        {"lower name takes a waiting claim", Before::ClaimSent, 0x30, 8, 50, State::CannotClaim, true, true, false},
        {"higher name meets a claimed address", Before::Claimed, 0x30, 8, 200, State::Claimed, false, false, true},
        {"equal name is no win", Before::Claimed, 0x30, 8, 100, State::Claimed, false, false, true},
        {"higher name meets a waiting claim", Before::ClaimSent, 0x30, 8, 200, State::ClaimSent, false, false, false},
        {"an address given up stays given up", Before::CannotClaim, 0x30, 8, 200, State::CannotClaim, true, true,
         false},
        {"another address", Before::Claimed, 0x31, 8, 50, State::Claimed, false, false, false},
        {"a frame without a whole NAME", Before::Claimed, 0x30, 7, 50, State::Claimed, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Node for each case: the previous one was destroyed at the end of its round,
        // which frees its entry and makes 0x30 available again in the shared table.
        Node node(clock, store(), 7);
        node.hold(clock, 0x30, 100, c.before != Before::ClaimSent);
        // NAME 1 beats 100 and takes the address first. The frame under test then meets an address
        // already given up, and even the higher NAME 200 gets the Cannot Claim answer once more.
        if (c.before == Before::CannotClaim) {
            ASSERT_TRUE(node->handle_address_claimed(claim_from(0x30, 1), false));
            (void)node.posted();
        }
        auto frame = claim_from(c.source, c.name_in);
        // Cut to 7 bytes, the frame has no complete NAME. Its value 50 would win if it were read,
        // so an unchanged claim shows that the frame was ignored.
        frame.data->resize(c.bytes);
        const auto answer = node->handle_address_claimed(frame, false);

        std::vector<TxCommand> posts;
        if (c.gives_up) posts.push_back(event(0x30, State::CannotClaim, true));
        EXPECT_EQ(node.posted(), posts);
        if (c.answers_cannot) {
            EXPECT_EQ(answer, send_at(cannot_claim_message(100), after_delay(clock.now, 100, 0x30)));
        } else if (c.defends) {
            EXPECT_EQ(answer, send_at(address_claimed_message(0x30, 100), clock.now));
        } else {
            EXPECT_FALSE(answer);
        }
        // A claim that is still waiting also gives an empty list here, since false asks for
        // claimed addresses alone.
        EXPECT_EQ(node->channel_addresses(false).empty(), c.after != State::Claimed);
        // The next timer reports nothing for a lost address and does not wait for it.
        clock.now += 250ms;
        const auto next = node->on_timer();
        if (c.after == State::CannotClaim) {
            EXPECT_FALSE(next);
            EXPECT_EQ(node.posted(), std::vector<TxCommand>{});
        }
        clock.now -= 250ms;
    }
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target, "Other node has higher priority, giving up address 30"));
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target, "We were protector for address 30, sending Cannot Claim"));
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target, "We have higher priority, defending address 30"));
}

TEST_P(BothStores, RequestsAreAnsweredByHeldAddressesOnly) {
    Node node(clock, store(), 7);
    const std::uint64_t name = 0x1122334455667788ull;
    node.hold(clock, 0x20, name);
    node.hold(clock, 0x21, name);
    node.hold(clock, 0x23, name);
    ASSERT_TRUE(node->handle_address_claimed(claim_from(0x23, 1), false));  // lost: answers Cannot Claim
    // This pending claim comes last on purpose: a later hold would run the timer 250 ms ahead and
    // complete it.
    node.hold(clock, 0x22, name, /*claimed=*/false);                        // still waiting: silent

    auto claimed = [&](std::uint8_t address) {
        return send_at(address_claimed_message(address, name), after_delay(clock.now, name, address));
    };
    // The Cannot Claim message itself does not say which address was lost, but its delay is still
    // derived from 0x23.
    const auto cannot = send_at(cannot_claim_message(name), after_delay(clock.now, name, 0x23));
    const struct {
        std::uint8_t destination;
        std::vector<TxCommand> answers;
    } cases[] = {
        {255, {claimed(0x20), claimed(0x21), cannot}},
        {0x21, {claimed(0x21)}},
        {0x23, {cannot}},
        {0x22, {}},
        {0x40, {}},
    };
    for (const auto& c : cases) {
        auto answers = node->handle_request(request_for_claims(0x80, c.destination));
        auto expected = c.answers;
        // Sorting both lists by source address makes the comparison independent of the order of
        // the answers. Cannot Claim is sent from 254 and so ends up last. std::get throws if an
        // answer is not a TxSend.
        auto order = [](const TxCommand& a, const TxCommand& b) {
            return std::get<TxSend>(a).message.header.source_address < std::get<TxSend>(b).message.header.source_address;
        };
        std::sort(answers.begin(), answers.end(), order);
        std::sort(expected.begin(), expected.end(), order);
        EXPECT_EQ(answers, expected) << int(c.destination);
    }
    EXPECT_TRUE(log.contains(
        logging::Level::Info, claim_log_target,
        fmt::format("Responding to AC request from SA 80 with our address 21 (channel {})", GetParam() ? test_bus : 0u)));
}

TEST_P(BothStores, ReleaseForgetsTheAddressOnce) {
    Node node(clock, store(), 7);
    auto unknown = node->release(0x20);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), (J1939Error{-1, "Address not claimed"}));

    node.hold(clock, 0x20, 9);
    auto released = node->release(0x20);
    ASSERT_TRUE(released);
    // The outer result says that the release worked; the empty inner value says that there is no
    // successor whose claim has to be sent.
    EXPECT_FALSE(*released);
    EXPECT_TRUE(node->channel_addresses(true).empty());
    EXPECT_TRUE(node.posted().empty());
    EXPECT_FALSE(node->release(0x20));
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target,
                             fmt::format("Address 20 on channel {} released", GetParam() ? test_bus : 0u)));
    // The address can be claimed afresh.
    EXPECT_TRUE(node->start_claim(0x20, 9));
}

TEST(OwnList, FramesFromOtherLocalHandlesAreIgnored) {
    TestClock clock;
    Node node(clock, nullptr, 7);
    node.hold(clock, 0x20, 9);
    // The second argument marks a frame as sent by a local handle. The own list ignores such
    // frames even with NAME 1, which would take the address from NAME 9 if it came from the bus.
    EXPECT_FALSE(node->handle_address_claimed(claim_from(0x20, 9), true));
    EXPECT_FALSE(node->handle_address_claimed(claim_from(0x20, 1), true));
    EXPECT_TRUE(node.posted().empty());
    EXPECT_EQ(node->channel_addresses(false), (std::vector<std::uint8_t>{0x20}));
}

// Local channels that hold one address together in the shared table.
class SharedTable : public ::testing::Test {
protected:
    std::shared_ptr<SharedDataManager> table = open_table();
    TestClock clock;
    CaptureLog log;

    // A missing entry is recorded as a failure and replaced by a default one, so the test can go
    // on without reading an empty optional.
    AddressClaimEntry entry(std::int32_t handle, std::uint8_t address = 0x40) {
        auto found = entry_of(*table, handle, address);
        EXPECT_TRUE(found) << "no entry of channel " << handle;
        return found.value_or(AddressClaimEntry{});
    }
};

TEST_F(SharedTable, TwoChannelsWithNames5Then3ActAsOneNode) {
    Node first(clock, table, 1), second(clock, table, 2);
    const Instant start = clock.now;
    auto claim = first->start_claim(0x40, 5);
    ASSERT_TRUE(claim);
    EXPECT_EQ(*claim, address_claimed_message(0x40, 5));

    clock.now = start + 100ms;
    claim = second->start_claim(0x40, 3);
    ASSERT_TRUE(claim);
    EXPECT_EQ(*claim, address_claimed_message(0x40, 3));
    // The lower NAME 3 takes the protector flag from NAME 5. The first channel keeps its entry and
    // its own wait; what it loses is the duty to speak for the address.
    EXPECT_EQ(entry(1).protector, 0);
    EXPECT_EQ(entry(2).protector, 1);
    EXPECT_EQ(entry(2).state, State::ClaimSent);
    // The joining channel does not inherit the first one's deadline: 100 ms + 250 ms = 350 ms.
    EXPECT_EQ(entry(2).deadline(), start + 350ms);
    (void)first.posted();
    (void)second.posted();

    // Each waits its own 250 ms.
    clock.now = start + 250ms;
    EXPECT_FALSE(first->on_timer());
    EXPECT_EQ(first.posted(), (std::vector<TxCommand>{event(0x40, State::Claimed, false)}));
    EXPECT_EQ(second->on_timer(), start + 350ms);
    EXPECT_TRUE(second.posted().empty());
    clock.now = start + 350ms;
    EXPECT_FALSE(second->on_timer());
    EXPECT_EQ(second.posted(), (std::vector<TxCommand>{event(0x40, State::Claimed, true)}));

    // Only the protector answers requests and defends.
    EXPECT_TRUE(first->handle_request(request_for_claims(0x80, 255)).empty());
    EXPECT_EQ(second->handle_request(request_for_claims(0x80, 0x40)).size(), 1u);
    // NAME 4 lies between the two holders: it would beat 5 but loses to 3. Since the protector's
    // NAME counts for the address, the first channel keeps it as well and stays silent.
    EXPECT_FALSE(first->handle_address_claimed(claim_from(0x40, 4), false));
    EXPECT_EQ(second->handle_address_claimed(claim_from(0x40, 4), false),
              send_at(address_claimed_message(0x40, 3), clock.now));

    // A lower foreign NAME takes the address from both; only the protector says so.
    EXPECT_FALSE(first->handle_address_claimed(claim_from(0x40, 1), false));
    // Each channel handles the frame for itself and posts its own loss; the protector flag in the
    // event tells the two apart.
    EXPECT_EQ(first.posted(), (std::vector<TxCommand>{event(0x40, State::CannotClaim, false)}));
    EXPECT_EQ(second->handle_address_claimed(claim_from(0x40, 1), false),
              send_at(cannot_claim_message(3), after_delay(clock.now, 3, 0x40)));
    EXPECT_EQ(second.posted(), (std::vector<TxCommand>{event(0x40, State::CannotClaim, true)}));

    // Other buses and other addresses are not shared.
    Node elsewhere(clock, table, 3, test_bus + 1);
    // The same address under another bus key is a separate contest, so NAME 9 gets a claim to send
    // although 3 holds the address on the first bus.
    EXPECT_EQ(*elsewhere->start_claim(0x40, 9), address_claimed_message(0x40, 9));
    EXPECT_EQ(entry(2).protector, 1);
}

TEST_F(SharedTable, JoiningHoldersTakeTheProtectorsStateOrBecomeItsSuccessor) {
    enum class Before { ClaimSent, Claimed, CannotClaim };
    // The first channel holds 0x40 with NAME 5. A joiner with a higher or equal NAME copies the
    // protector's state and sends nothing, while a lower NAME takes the flag and sends its claim.
    // After a loss, the lower NAME starts over with ClaimSent instead of taking the lost state.
    const struct {
        const char* what;
        Before before;
        std::uint64_t joining_name;
        bool sends;  // becomes protector and returns its Address Claimed message
        State state;
        bool reported_after_250ms;
    } cases[] = {
        {"higher name joins a waiting protector", Before::ClaimSent, 9, false, State::ClaimSent, true},
        {"higher name joins a claimed protector", Before::Claimed, 9, false, State::Claimed, true},
        {"equal name does not take over", Before::Claimed, 5, false, State::Claimed, true},
        {"lower name succeeds a waiting protector", Before::ClaimSent, 3, true, State::ClaimSent, true},
        {"lower name succeeds a claimed protector", Before::Claimed, 3, true, State::Claimed, true},
        {"higher name joins a protector that lost", Before::CannotClaim, 9, false, State::CannotClaim, false},
        {"lower name claims anew after a loss", Before::CannotClaim, 3, true, State::ClaimSent, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both Nodes end with their round, which releases their entries and leaves 0x40 unheld for
        // the next case.
        Node first(clock, table, 1), second(clock, table, 2);
        first.hold(clock, 0x40, 5, c.before != Before::ClaimSent);
        if (c.before == Before::CannotClaim) {
            ASSERT_TRUE(first->handle_address_claimed(claim_from(0x40, 1), false));
            (void)first.posted();
        }
        // Read before the join, because the newcomer may move the protector flag but must not
        // alter the first holder's state.
        const State first_state = entry(1).state;
        auto claim = second->start_claim(0x40, c.joining_name);
        ASSERT_TRUE(claim);
        if (c.sends) {
            EXPECT_EQ(*claim, address_claimed_message(0x40, c.joining_name));
        } else {
            EXPECT_FALSE(*claim);
        }
        EXPECT_EQ(entry(2).state, c.state);
        EXPECT_EQ(entry(2).protector, c.sends ? 1 : 0);
        EXPECT_EQ(entry(1).protector, c.sends ? 0 : 1);
        EXPECT_EQ(entry(1).state, first_state);
        // The wake-up is requested in each case, even when the joiner took over a lost address and
        // the timer then has nothing to report.
        EXPECT_EQ(second.posted(), (std::vector<TxCommand>{TxScheduleTimeout{clock.now + 250ms}}));

        clock.now += 250ms;
        const auto next = second->on_timer();
        EXPECT_FALSE(next);
        std::vector<TxCommand> reported;
        // A joiner that copied the state Claimed is also reported after its own 250 ms, not at the
        // moment of joining.
        if (c.reported_after_250ms) reported.push_back(event(0x40, State::Claimed, c.sends));
        EXPECT_EQ(second.posted(), reported);
    }
}

TEST_F(SharedTable, AddressClaimedFromAnotherLocalHandleOnlyConfirms) {
    Node first(clock, table, 1), second(clock, table, 2), bystander(clock, table, 3);
    first.hold(clock, 0x40, 5);
    second.hold(clock, 0x40, 9);
    bystander.hold(clock, 0x41, 9);

    // The protector's own claim, seen by every local channel: the transmit threads learn
    // that the address is held, the applications hear nothing.
    const auto confirm = claim_from(0x40, 5);
    EXPECT_FALSE(first->handle_address_claimed(confirm, true));
    EXPECT_FALSE(second->handle_address_claimed(confirm, true));
    EXPECT_FALSE(bystander->handle_address_claimed(confirm, true));
    EXPECT_EQ(first.posted(), (std::vector<TxCommand>{event(0x40, State::Claimed, true, false)}));
    EXPECT_EQ(second.posted(), (std::vector<TxCommand>{event(0x40, State::Claimed, false, false)}));
    // The bystander holds 0x41, not 0x40, and still learns that 0x40 is in use; its event says
    // that it is not the protector.
    EXPECT_EQ(bystander.posted(), (std::vector<TxCommand>{event(0x40, State::Claimed, false, false)}));

    // Local frames never start a contest, whatever their NAME.
    for (std::uint64_t name : {1ull, 9ull, 100ull}) {
        EXPECT_FALSE(first->handle_address_claimed(claim_from(0x40, name), true));
        EXPECT_TRUE(first.posted().empty());
    }
    EXPECT_EQ(entry(1).state, State::Claimed);

    // A protector still waiting is not confirmed.
    Node waiting(clock, table, 4);
    waiting.hold(clock, 0x42, 5, /*claimed=*/false);
    EXPECT_FALSE(waiting->handle_address_claimed(claim_from(0x42, 5), true));
    EXPECT_TRUE(waiting.posted().empty());
}

TEST_F(SharedTable, ReleasingTheProtectorHandsTheAddressToTheLowestRemainingName) {
    Node a(clock, table, 1), b(clock, table, 2), c(clock, table, 3);
    a.hold(clock, 0x40, 3);
    // NAME 7 joins before NAME 5, so the hand-over below has to go by the lowest NAME and not by
    // the order of joining.
    c.hold(clock, 0x40, 7);
    b.hold(clock, 0x40, 5);

    auto released = a->release(0x40);
    ASSERT_TRUE(released);
    // The releasing channel gets the successor's claim to send, with NAME 5 and without delay, so
    // the bus learns of the new NAME at once.
    EXPECT_EQ(*released, send_at(address_claimed_message(0x40, 5), clock.now));
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target,
                             fmt::format("Address 40 on channel {} now claimed by another client", test_bus)));
    EXPECT_FALSE(entry_of(*table, 1, 0x40));
    EXPECT_EQ(entry(2).protector, 1);
    EXPECT_EQ(entry(3).protector, 0);
    // Release posts no state change.
    EXPECT_TRUE(a.posted().empty());

    released = c->release(0x40);  // not the protector
    ASSERT_TRUE(released);
    EXPECT_FALSE(*released);
    released = b->release(0x40);  // the last holder
    ASSERT_TRUE(released);
    EXPECT_FALSE(*released);
    EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target, fmt::format("Address 40 on channel {} released", test_bus)));
}

TEST_F(SharedTable, HolderThatLostTheAddressTakesOverProtectionSilently) {
    Node a(clock, table, 1), b(clock, table, 2);
    a.hold(clock, 0x40, 3);
    // Joins with the higher NAME, so the first channel stays the protector until it releases the
    // address.
    b.hold(clock, 0x40, 5);
    (void)a->handle_address_claimed(claim_from(0x40, 1), false);
    (void)b->handle_address_claimed(claim_from(0x40, 1), false);

    auto released = a->release(0x40);
    ASSERT_TRUE(released);
    EXPECT_FALSE(*released);  // no Address Claimed for an address given up
    // The flag moves even though the address is lost, because somebody has to go on answering
    // requests with Cannot Claim, as the next check shows.
    EXPECT_EQ(entry(2).protector, 1);
    EXPECT_EQ(b->handle_request(request_for_claims(0x80, 255)),
              (std::vector<TxCommand>{send_at(cannot_claim_message(5), after_delay(clock.now, 5, 0x40))}));
}

TEST_F(SharedTable, ClaimFindsTheTableFull) {
    // The free entries are counted rather than assumed. At least two are needed: one or more for
    // filler, and exactly one left over for late.
    const auto free_entries = table->with_table([](SharedAddressTable& t) {
        return std::count_if(t.claims.begin(), t.claims.end(),
                             [](const AddressClaimEntry& e) { return e.state == State::Unclaimed; });
    });
    ASSERT_GT(free_entries, 1);
    Node filler(clock, table, 1), late(clock, table, 2);
    // Takes all free entries but one, each with a different address, counting up from 0.
    for (int i = 0; i + 1 < free_entries; ++i) ASSERT_TRUE(filler->start_claim(static_cast<std::uint8_t>(i), 9));
    ASSERT_TRUE(late->start_claim(0x70, 9));  // the last free entry

    // The refusal must not depend on how much a channel holds itself: filler has nearly the whole
    // table, late a single entry.
    for (auto* node : {&filler, &late}) {
        auto claim = (*node)->start_claim(0x71, 9);
        ASSERT_FALSE(claim);
        EXPECT_EQ(claim.error(), (J1939Error{-9, "Address list is full"}));
    }
    // Joining an address already held needs an entry too.
    EXPECT_EQ(late->start_claim(0, 3).error().code, -9);
    // An address the channel holds is still refused as in use.
    EXPECT_EQ(late->start_claim(0x70, 9).error(), (J1939Error{-1, "Address already in use"}));
    EXPECT_TRUE(log.contains(logging::Level::Error, claim_log_target, "Maximum number of address claims reached"));
    EXPECT_EQ(late->channel_addresses(true), (std::vector<std::uint8_t>{0x70}));
    EXPECT_EQ(entry(1, 0).protector, 1);

    // One release makes room for exactly the claim that was refused before.
    ASSERT_TRUE(late->release(0x70));
    EXPECT_TRUE(filler->start_claim(0x71, 9));
}

TEST_F(SharedTable, DroppedManagerReleasesItsLeftovers) {
    Node a(clock, table, 1), b(clock, table, 2);
    a.hold(clock, 0x40, 3);
    a.hold(clock, 0x41, 3);
    b.hold(clock, 0x40, 5);
    // The manager goes without releasing its two addresses. Its end must free both entries and
    // hand 0x40 to the remaining NAME 5, just as a release would.
    a.drop();
    EXPECT_FALSE(entry_of(*table, 1, 0x40));
    EXPECT_FALSE(entry_of(*table, 1, 0x41));
    EXPECT_EQ(entry(2).protector, 1);
    EXPECT_TRUE(log.contains(
        logging::Level::Error, claim_log_target,
        fmt::format("Found leftover address claim for address 41, channel {}, client 1", test_bus)));
}

TEST_F(SharedTable, ConcurrentClaimsOfOneAddressAgreeOnOneProtector) {
    constexpr int channel_count = 8;
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < channel_count; ++i) nodes.push_back(std::make_unique<Node>(clock, table, 10 + i));
    std::vector<std::thread> threads;
    // Elements of type int can be written by different threads at once; vector<bool> packs its
    // values into common words, and the same writes would race. 0 means that the thread left no
    // result, 1 that it got a claim to send, 2 that it failed or got none.
    std::vector<int> sent(channel_count, 0);
    for (int i = 0; i < channel_count; ++i) {
        // NAMEs 17, 16, ..., 10: later claims tend to take over from earlier ones.
        threads.emplace_back([&, i] {
            // The threads only read the clock, which nobody moves while they run. The last one, i
            // = 7, claims with NAME 17 - 7 = 10.
            auto claim = (*nodes[i])->start_claim(0x40, 17 - i);
            sent[i] = claim && *claim ? 1 : 2;
        });
    }
    for (auto& thread : threads) thread.join();
    int protectors = 0;
    for (int i = 0; i < channel_count; ++i) {
        EXPECT_NE(sent[i], 0);
        const auto held = entry(10 + i);
        protectors += held.protector;
        // Whatever order the threads reached the table in, NAME 10 must end up with the flag and
        // the others without it.
        EXPECT_EQ(held.protector, held.name == 10 ? 1 : 0) << "NAME " << held.name;
    }
    EXPECT_EQ(protectors, 1);
    // NAME 10 is lower than any protector it can meet, so it gets a message to send whether it
    // comes first or last.
    EXPECT_EQ(sent[channel_count - 1], 1);  // the lowest NAME always sends its claim
}

// Child: joins the parent's address with a lower NAME on the real clock, checks the
// parent's entry lost its protector flag, and dies holding its claim.
OST_SCENARIO(claim_in_shared_table) {
    // Each failing step has its own exit code, from 10 to 12, so the parent's check of the code
    // tells which one it was; 0 means success.
    auto table = SharedDataManager::create();
    if (!table) return 10;
    auto* manager = new AddressClaimManager(*table, test_bus, 2);  // never dropped: the process dies holding it
    auto claim = manager->start_claim(0x40, 3);
    if (!claim || !*claim || **claim != address_claimed_message(0x40, 3)) return 11;
    auto parent = entry_of(**table, 1, 0x40);
    if (!parent || parent->protector != 0) return 12;
    // Ends the process with the manager still holding its claim, so the entry stays in the table
    // for the parent to inspect.
    platform::exit_immediately(0);
}

TEST_F(SharedTable, ProcessesShareClaimsAndTheirDeadlines) {
    Node parent(clock, table, 1);
    ASSERT_TRUE(parent->start_claim(0x40, 5));
    // The parent's manager runs on the test clock but the child on the real one. The two real
    // instants around the child's run therefore bracket the moment of its claim, and its deadline
    // must lie 250 ms after some point between them.
    const Instant before = monotonic_now();
    ASSERT_EQ(ost_test::run_scenario("claim_in_shared_table").exit_code, 0);
    const Instant after = monotonic_now();

    // The child has ended by now. Reading the table does not reclaim its entry; a claim made by
    // the parent at this point could.
    auto child = entry_of(*table, 2, 0x40);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->protector, 1);
    ASSERT_TRUE(child->deadline());
    // Deadlines are instants of the clock that every process shares.
    EXPECT_GE(*child->deadline(), before + 250ms);
    EXPECT_LE(*child->deadline(), after + 250ms);
}

// Child: claims the address and NAME it is given as channel `handle` and waits to be
// killed, holding the claim.
OST_SCENARIO(hold_claim_until_killed) {
    auto table = SharedDataManager::create();
    if (!table) return 10;
    // Arguments reach the scenario as text, in the order address, NAME, handle; ClaimingChild
    // passes them in that order.
    const auto address = static_cast<std::uint8_t>(std::stoi(args.at(0)));
    const std::uint64_t name = std::stoull(args.at(1));
    const std::int32_t handle = std::stoi(args.at(2));
    auto* manager = new AddressClaimManager(*table, test_bus, handle);  // never dropped
    if (!manager->start_claim(address, name)) return 11;
    (void)ost_test::eventually([] { return false; }, std::chrono::seconds(120));
    // Reached when nobody kills the process within 120 seconds, so a child left behind by a broken
    // test ends by itself.
    return 12;
}

// A child process that claims `address` as channel `handle` and holds the claim until it
// is killed; it is running, its entry in the table, once constructed.
class ClaimingChild {
public:
    // Starts the child, then polls until its entry shows up in the table or the process has ended,
    // so a child that fails early does not cost the whole waiting time. A failure to start is
    // recorded and leaves both members empty.
    ClaimingChild(SharedDataManager& table, std::uint8_t address, std::uint64_t name, std::int32_t handle) {
        auto started = ost_test::start_scenario(
            "hold_claim_until_killed", {std::to_string(address), std::to_string(name), std::to_string(handle)});
        EXPECT_TRUE(started) << started.error().message;
        if (!started) return;
        process_.emplace(std::move(*started));
        std::optional<int> ended;
        (void)ost_test::eventually([&] {
            held_ = entry_of(table, handle, address);
            // A wait of 0 ms just asks whether the child has ended, and is needed only while the
            // entry is missing.
            if (!held_) ended = process_->wait(0ms);
            return held_ || ended;
        });
        EXPECT_FALSE(ended) << "the child ended with " << ended.value_or(0);
        EXPECT_TRUE(held_) << "no claim of child " << handle;
        if (held_) {
            // The entry must name the child's process, since that is how others find out later
            // that its owner has ended.
            EXPECT_EQ(held_->owner_process, process_->pid());
        }
    }

    // The child's entry as it made it.
    const std::optional<AddressClaimEntry>& entry() const { return held_; }

    // Waits for the process to be gone before returning. Tests count on this: an entry is
    // reclaimed when its owner has ended, and a child still dying could be taken for a living one.
    // Does nothing if the child never started.
    void kill() {
        if (!process_) return;
        process_->kill();
        (void)process_->wait();
    }

private:
    std::optional<platform::Process> process_;
    std::optional<AddressClaimEntry> held_;
};

// Starts a child that claims `address`, waits until its entry is in the table, and kills
// it. Returns the entry as the child left it.
std::optional<AddressClaimEntry> claim_in_killed_child(SharedDataManager& table, std::uint8_t address,
                                                       std::uint64_t name, std::int32_t handle) {
    ClaimingChild child(table, address, name, handle);
    child.kill();
    // This is the copy made while the child was alive, so it does not show whether the entry has
    // been reclaimed since.
    return child.entry();
}

// Counts over all buses and channels, so entries of ended processes are included until something
// frees them.
std::size_t entries_in_use(SharedDataManager& table) {
    return table.with_table([](SharedAddressTable& t) {
        return static_cast<std::size_t>(std::count_if(t.claims.begin(), t.claims.end(),
                                                      [](const AddressClaimEntry& e) { return e.state != State::Unclaimed; }));
    });
}

TEST_F(SharedTable, ClaimsOfKilledProcessesAreReclaimed) {
    // More killed holders than the table has entries: each new claim frees the entries
    // of processes that have ended.
    for (int i = 0; i < 21; ++i) {
        SCOPED_TRACE(i);
        // Each round uses its own address and handle, 0x10 with 100 up to 0x24 with 120, so a
        // leftover entry cannot be mistaken for the new one.
        ASSERT_TRUE(claim_in_killed_child(*table, static_cast<std::uint8_t>(0x10 + i), 100, 100 + i));
    }
    // The last child's entry may remain, because no claim came after it to free it.
    EXPECT_LE(entries_in_use(*table), 1u);

    // A dead protector's half-done claim is not taken over: the live claimant is the
    // protector and announces itself.
    auto dead = claim_in_killed_child(*table, 0x30, 1, 200);
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->state, State::ClaimSent);
    EXPECT_EQ(dead->protector, 1);
    Node live(clock, table, 1);
    // NAME 50 would lose to the dead child's NAME 1 if that entry still counted. Getting a message
    // to send proves that the entry was freed before the protector was chosen.
    auto claim = live->start_claim(0x30, 50);
    ASSERT_TRUE(claim);
    EXPECT_EQ(*claim, std::optional<J1939Message>(address_claimed_message(0x30, 50)));
    EXPECT_EQ(entry(1, 0x30).protector, 1);
    EXPECT_EQ(entry(1, 0x30).state, State::ClaimSent);
    EXPECT_FALSE(entry_of(*table, 200, 0x30));
    EXPECT_TRUE(log.contains(logging::Level::Warn, claim_log_target,
                             fmt::format("Reclaimed address claim for address 30, channel {}, client 200 of ended "
                                         "process {}",
                                         test_bus, dead->owner_process)));

    // Attaching the table frees what ended processes left, and nothing of the living; a
    // living holder of a dead protector's address protects it again.
    live.hold(clock, 0x31, 50);
    ASSERT_TRUE(claim_in_killed_child(*table, 0x31, 1, 201));
    // The child's NAME 1 took the flag from the living holder's NAME 50, and its death alone does
    // not give it back.
    EXPECT_EQ(entry(1, 0x31).protector, 0);
    // The living channel's 0x30 and 0x31 plus the dead child's entry for 0x31 make three;
    // attaching the table again must remove just the last.
    EXPECT_EQ(entries_in_use(*table), 3u);
    auto attached = SharedDataManager::create();
    ASSERT_TRUE(attached) << attached.error().message;
    EXPECT_EQ(entries_in_use(*table), 2u);
    EXPECT_EQ(entry(1, 0x31).protector, 1);
    EXPECT_TRUE(entry_of(*table, 1, 0x30));
}

// A protector that ends without releasing its claim hands its part to the holder left
// with the lowest NAME, which acts as the protector from the next operation that looks
// at the address: a request, a foreign claim, the transport protocol's question before
// a session, or any claim or release (of any channel) that frees the ended entries.
TEST_F(SharedTable, HolderLeftTakesOverFromAProtectorThatEnded) {
    // Names the operation that is the first to look at the address after the protector's death;
    // each must notice the ended process by itself.
    enum class First { Request, GlobalRequest, HigherClaim, LowerClaim, SessionQuestion, OtherChannelsClaim };
    const struct {
        const char* what;
        First first;
        bool claimed = true;  // the holder left has finished its 250 ms
    } cases[] = {
        {"a request for the address", First::Request},
        {"a request to everyone", First::GlobalRequest},
        {"a foreign claim with a higher NAME is defended", First::HigherClaim},
        {"a foreign claim with a lower NAME is given way to", First::LowerClaim},
        {"the transport protocol asks before a session", First::SessionQuestion},
        {"another channel's claim frees the entry first", First::OtherChannelsClaim},
        {"a holder still waiting takes over once its wait is over", First::SessionQuestion, false},
    };
    // The last argument is false because the application was already told that the address is
    // claimed; just the protector role changes hands.
    const auto took_over = event(0x40, State::Claimed, true, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)log.take();
        Node left(clock, table, 1), bystander(clock, table, 3);
        left.hold(clock, 0x40, 5, c.claimed);
        // Joins with NAME 3 against the holder's 5 and so becomes the protector. It lives in
        // another process, since killing it has to leave the entry behind.
        ClaimingChild protector(*table, 0x40, 3, 2);
        ASSERT_TRUE(protector.entry());
        EXPECT_EQ(protector.entry()->protector, 1);
        // While the protector lives, the holder left neither answers nor defends.
        EXPECT_TRUE(left->handle_request(request_for_claims(0x80, 255)).empty());
        EXPECT_FALSE(left->handle_address_claimed(claim_from(0x40, 9), false));
        EXPECT_FALSE(left->protects_shared(0x40));
        EXPECT_TRUE(left.posted().empty());

        protector.kill();
        // The clock does not move with the kill, so the answers expected below are timed from the
        // same instant.
        const Instant now = clock.now;
        switch (c.first) {
            case First::Request:
            case First::GlobalRequest: {
                const std::uint8_t destination = c.first == First::Request ? 0x40 : 255;
                const auto answer = send_at(address_claimed_message(0x40, 5), after_delay(now, 5, 0x40));
                EXPECT_EQ(left->handle_request(request_for_claims(0x80, destination)),
                          (std::vector<TxCommand>{answer}));
                EXPECT_EQ(left.posted(), (std::vector<TxCommand>{took_over}));
                break;
            }
            case First::HigherClaim:
                // One call does both: it takes over from the ended protector and then defends the
                // address against NAME 9.
                EXPECT_EQ(left->handle_address_claimed(claim_from(0x40, 9), false),
                          send_at(address_claimed_message(0x40, 5), now));
                EXPECT_EQ(left.posted(), (std::vector<TxCommand>{took_over}));
                break;
            case First::LowerClaim:
                EXPECT_EQ(left->handle_address_claimed(claim_from(0x40, 1), false),
                          send_at(cannot_claim_message(5), after_delay(now, 5, 0x40)));
                // The order counts: the holder first becomes the protector and then loses the
                // address in that role, which is why it is the one to send Cannot Claim.
                EXPECT_EQ(left.posted(), (std::vector<TxCommand>{took_over, event(0x40, State::CannotClaim, true)}));
                break;
            case First::SessionQuestion:
                // While the holder is still in its 250 ms the answer is no, and nothing is posted.
                EXPECT_EQ(left->protects_shared(0x40), c.claimed);
                if (c.claimed) {
                    EXPECT_EQ(left.posted(), (std::vector<TxCommand>{took_over}));
                } else {
                    EXPECT_TRUE(left.posted().empty());
                    clock.now += 250ms;
                    (void)left->on_timer();
                    // The timer reports the claim with the flag still false: the earlier question
                    // did not move it. It takes the next question, now that the address is
                    // claimed, to take the role over.
                    EXPECT_EQ(left.posted(), (std::vector<TxCommand>{event(0x40, State::Claimed, false)}));
                    EXPECT_TRUE(left->protects_shared(0x40));
                    EXPECT_EQ(left.posted(), (std::vector<TxCommand>{took_over}));
                }
                break;
            case First::OtherChannelsClaim:
                ASSERT_TRUE(bystander->start_claim(0x41, 9));
                // The bystander's claim frees the ended entry in passing, but its own queue shows
                // no more than its usual wake-up request.
                EXPECT_EQ(bystander.posted(), (std::vector<TxCommand>{TxScheduleTimeout{now + 250ms}}));
                // The holder left is not told; it finds the flag when it next looks.
                EXPECT_TRUE(left.posted().empty());
                EXPECT_TRUE(left->protects_shared(0x40));
                EXPECT_EQ(left->handle_request(request_for_claims(0x80, 0x40)).size(), 1u);
                break;
        }
        EXPECT_FALSE(entry_of(*table, 2, 0x40));
        EXPECT_EQ(entry(1).protector, 1);
        // In the case left out, the flag was moved by the bystander's claim, and this message is
        // not asked for.
        if (c.first != First::OtherChannelsClaim) {
            EXPECT_TRUE(log.contains(logging::Level::Info, claim_log_target,
                                     fmt::format("Address 40 on channel {} now protected by client 1", test_bus)));
        }
    }
}

// Only the protector of an address in the shared table, once it holds it, answers
// transport-protocol sessions to it; the own list leaves that to the transport protocol.
TEST_F(SharedTable, SessionsAreAnsweredByTheClaimedProtectorOnly) {
    Node first(clock, table, 1), second(clock, table, 2);
    first.hold(clock, 0x40, 3, /*claimed=*/false);
    second.hold(clock, 0x40, 5, /*claimed=*/false);
    // Holding the protector flag is not enough; the first channel must also have finished its 250
    // ms.
    EXPECT_FALSE(first->protects_shared(0x40));  // still waiting
    clock.now += 250ms;
    (void)first->on_timer();
    (void)second->on_timer();
    EXPECT_TRUE(first->protects_shared(0x40));
    EXPECT_FALSE(second->protects_shared(0x40));
    // Nobody holds 0x41, so the answer is no as well.
    EXPECT_FALSE(first->protects_shared(0x41));
    (void)first->handle_address_claimed(claim_from(0x40, 1), false);
    EXPECT_FALSE(first->protects_shared(0x40));  // lost

    Node own(clock, nullptr, 7);
    own.hold(clock, 0x40, 3);
    // False here does not mean that the address is not held: the own list has no protector, and
    // the caller has to decide for itself.
    EXPECT_FALSE(own->protects_shared(0x40));
}

}  // namespace
