// The broadcast list as plain data: its commands, read from and answered into the
// caller's buffer, and the due messages at given instants.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "buffers/broadcast_list.hpp"

namespace ostrel32 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Instant = BroadcastList::Instant;

// The add command of `message` with `interval_ms`.
Bytes add(std::uint16_t interval_ms, const Bytes& message) {
    // Six header bytes precede the message: the command, a byte for the answer, then interval and
    // length with the low byte first. An interval of 300 becomes 0x2C, 0x01.
    Bytes buffer{1, 0, static_cast<std::uint8_t>(interval_ms & 0xFF), static_cast<std::uint8_t>(interval_ms >> 8),
                 static_cast<std::uint8_t>(message.size() & 0xFF), static_cast<std::uint8_t>(message.size() >> 8)};
    buffer.insert(buffer.end(), message.begin(), message.end());
    return buffer;
}

// Entry i holds the message {i, i, i} with interval 10 x (i + 1) ms.
BroadcastList list_of(std::size_t entries) {
    BroadcastList list;
    for (std::size_t i = 0; i < entries; ++i) {
        const auto n = static_cast<std::uint8_t>(i);
        // The command needs a buffer of its own because the list writes its answer into it.
        Bytes command = add(static_cast<std::uint16_t>(10 * (i + 1)), {n, n, n});
        EXPECT_TRUE(list.handle_command(command, Instant{0}));
    }
    return list;
}

// Reads the messages back in list order through the read command. The buffer has room for exactly
// three message bytes after the six-byte header, so this suits only lists with messages of that
// length, such as those of list_of.
std::vector<Bytes> messages_of(BroadcastList& list) {
    std::vector<Bytes> found;
    for (std::uint8_t position = 0; position < list.size(); ++position) {
        Bytes read{2, 0xEE, position, 0, 0, 0, 0, 0, 0};
        EXPECT_TRUE(list.handle_command(read, Instant{0}));
        found.emplace_back(read.begin() + 6, read.end());
    }
    return found;
}

TEST(BroadcastListCommand, AnswersAndRefusals) {
    struct Case {
        std::string name;
        std::size_t entries;  // in the list before the command
        Bytes buffer;
        int code;             // 0 or the RP1210 code
        Bytes answer;         // the buffer afterwards
        std::size_t entries_after;
    };
    const Bytes seven{0x00, 0x01, 0x23, 1, 2, 3, 4};
    Bytes seven_added = add(100, seven);
    // Two entries exist before this add, at positions 0 and 1, so the new one answers index 2.
    seven_added[1] = 2;
    Bytes full = add(100, seven);
    // A full list refuses the add with 144 and still writes 255 where the index would go; the
    // other refusals in the table leave the buffer as it was.
    full[1] = 255;
    // 0xEE marks the answer byte, so a missing write shows up. Asking for an empty position is no
    // refusal: the code is 0 and the answer byte is 1. Reading entry 1 needs 6 + 3 = 9 bytes, so
    // eight are refused, while a tenth byte keeps its 0xAA.
    const Case cases[] = {
        {"empty buffer", 2, {}, 144, {}, 2},
        {"unknown sub-command 0", 2, {0, 0}, 144, {0, 0}, 2},
        {"unknown sub-command 6", 2, {6, 0}, 144, {6, 0}, 2},
        {"add answers the new index", 2, add(100, seven), 0, seven_added, 3},
        {"add shorter than its header", 2, {1, 0, 100, 0, 0}, 144, {1, 0, 100, 0, 0}, 2},
        {"add shorter than its declared message", 2, Bytes{1, 0, 100, 0, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 144,
         Bytes{1, 0, 100, 0, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2},
        {"add to a full list", 16, add(100, seven), 144, full, 16},
        {"read of an empty position", 2, {2, 0xEE, 3}, 0, {2, 1, 3}, 2},
        {"read without a position", 2, {2, 0xEE}, 144, {2, 0xEE}, 2},
        {"read into a buffer too short for the message", 2, {2, 0xEE, 1, 0, 0, 0, 0, 0}, 144,
         {2, 0xEE, 1, 0, 0, 0, 0, 0}, 2},
        {"read writes interval, length and message", 2, {2, 0xEE, 1, 0, 0, 0, 0, 0, 0, 0xAA}, 0,
         {2, 0, 20, 0, 3, 0, 1, 1, 1, 0xAA}, 2},
        {"clear answers the number removed", 5, {3, 0xEE}, 0, {3, 5}, 0},
        {"clear without room for the answer", 5, {3}, 144, {3}, 5},
        {"delete of an empty position", 3, {4, 0xEE, 5}, 0, {4, 1, 5}, 3},
        {"delete without a position", 3, {4, 0xEE}, 144, {4, 0xEE}, 3},
        {"count", 7, {5, 0xEE}, 0, {5, 7}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, so that no command sees what an earlier one added or
        // removed.
        BroadcastList list = list_of(c.entries);
        Bytes buffer = c.buffer;
        const auto done = list.handle_command(buffer, Instant{0});
        EXPECT_EQ(done ? 0 : done.error().code, c.code);
        EXPECT_EQ(buffer, c.answer);
        // The size shows that a refused command, such as a clear without room for its answer, has
        // not changed the list.
        EXPECT_EQ(list.size(), c.entries_after);
    }
}

TEST(BroadcastListCommand, DeleteMovesTheLaterEntriesDown) {
    BroadcastList list = list_of(3);
    Bytes remove{4, 0xEE, 0};
    ASSERT_TRUE(list.handle_command(remove, Instant{0}));
    EXPECT_EQ(remove[1], 0);
    // The old entries 1 and 2 now answer at positions 0 and 1, with their order kept.
    EXPECT_EQ(messages_of(list), (std::vector<Bytes>{{1, 1, 1}, {2, 2, 2}}));
}

TEST(BroadcastListDue, EachEntryAtItsIntervalWithoutMakingUpMissedRepetitions) {
    BroadcastList list;
    Bytes a = add(100, {0xA});
    Bytes b = add(250, {0xB});
    ASSERT_TRUE(list.handle_command(a, Instant{0}));
    ASSERT_TRUE(list.handle_command(b, Instant{0}));

    struct Step {
        Instant now;
        std::vector<Bytes> due;
        Instant next_due;
    };
    // The steps share one list, and taking an entry moves its next time on, so their order
    // matters. At 0 ms A moves to 100 and B to 250; the next time reported is the earlier, 100. At
    // 250 ms A moves from 200 to 300, not to 350.
    const Step steps[] = {
        {0ms, {{0xA}, {0xB}}, 100ms},  // new entries are due at once, in list order
        {50ms, {}, 100ms},
        {100ms, {{0xA}}, 200ms},
        {250ms, {{0xA}, {0xB}}, 300ms},  // A was due at 200: its next time stays on its grid
        {1000ms, {{0xA}, {0xB}}, 1100ms},  // late: each once, and the next time counts from now
        {1099ms, {}, 1100ms},
        {1100ms, {{0xA}}, 1200ms},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now.count());
        const auto due = list.take_due(step.now);
        EXPECT_EQ(due.messages, step.due);
        EXPECT_EQ(due.next_due, step.next_due);
    }
}

TEST(BroadcastListDue, IntervalZeroIsDueAtEveryCallAndAnEmptyListHasNoNextTime) {
    BroadcastList list;
    EXPECT_EQ(list.take_due(Instant{5}).next_due, std::nullopt);
    Bytes zero = add(0, {0x0});
    ASSERT_TRUE(list.handle_command(zero, Instant{10}));
    // The repeated instant shows that a zero interval is due again without any time passing; the
    // next time is then the instant of the call itself.
    for (const Instant now : {Instant{10}, Instant{10}, Instant{11}}) {
        const auto due = list.take_due(now);
        EXPECT_EQ(due.messages.size(), 1u);
        EXPECT_EQ(due.next_due, now);
    }
}

}  // namespace
}  // namespace ostrel32
