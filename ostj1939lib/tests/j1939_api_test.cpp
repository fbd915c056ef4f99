// The C interface of the J1939 stack against the simulated driver. CAN channel numbers
// 0 and 1 pick the two channels of the simulated virtual interface, which share one bus,
// so a channel on each plays two nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostbus/network_system/network_system.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "ostj1939lib/j1939_api.hpp"
#include "ostj1939lib/j1939_api_testing.hpp"
#include "ostj1939lib/j1939_channel.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "test_support/numbered_frames.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace ostj1939lib {
namespace {

using namespace std::chrono_literals;

// Builds the header most tests write with: priority 6, and destination 255, the J1939 global
// address, unless a test names a node. The arguments are group, source, destination, so
// header(0xEA05, 0x22, 0x30) goes from 0x22 to 0x30.
J1939Header header(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination = 255) {
    J1939Header h;
    h.pgn = pgn;
    h.priority = 6;
    h.source_address = source;
    h.destination_address = destination;
    return h;
}

// Fixture that owns the channels made through create() and open(). They are destroyed in TearDown,
// so a failed ASSERT that leaves a test early does not leave them behind for the next one. A test
// that calls j1939_create_channel directly has to destroy that channel itself.
class ApiTest : public ostbus::testing::SimTest {
protected:
    // The result is ignored because a test may have destroyed some of these handles already;
    // destroying one again gives -2 and does no harm.
    void TearDown() override {
        for (std::int32_t handle : handles_) (void)j1939_destroy_channel(handle);
    }

    // Returns the handle or the error code as it came, and records positive handles alone, so
    // tests can also use it where they expect a refusal.
    std::int32_t create(std::uint32_t channel, std::uint32_t bitrate = 250000) {
        const std::int32_t handle = j1939_create_channel(channel, 0, bitrate);
        if (handle > 0) handles_.push_back(handle);
        return handle;
    }

    // A created and opened channel read with j1939_read.
    std::int32_t open(std::uint32_t channel) {
        // EXPECT is used because the fatal ASSERT macros need a function that returns void. After
        // a failure the handle is still returned, and the calls of the test then fail with their
        // own codes.
        const std::int32_t handle = create(channel);
        EXPECT_GT(handle, 0);
        EXPECT_EQ(j1939_open_channel(handle), 0);
        return handle;
    }

    // Finds the identity that find_bus needs for a CAN channel number. If listing fails or nothing
    // matches, an empty identity comes back, and the caller notices when it finds no bus.
    static ostbus::ChannelIdentity identity_of(std::uint32_t channel) {
        ostbus::ChannelFilter filter;
        filter.channel = channel;
        auto found = ostbus::NetworkSystem::instance().list_channels(filter);
        return found && !found->empty() ? found->front() : ostbus::ChannelIdentity{};
    }

    // In order of creation, so back() is the newest channel. A test that destroys one and goes on
    // creating takes it out here.
    std::vector<std::int32_t> handles_;
};

// What the callbacks of one channel saw.
struct Seen {
    // Guards the three vectors, which callback threads fill while the test thread looks at them.
    // The atomics below are read and set without it.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> messages;
    std::vector<std::uint32_t> tx_tags;
    // Address and claimed flag, in the order reported: {0x80, 1} says that 0x80 was claimed.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> claims;
    std::atomic<std::int32_t> reply_to{0};      // channel to answer every message on, if not 0
    std::atomic<bool> close_on_message{false};  // the callback closes its own channel
    std::atomic<std::int32_t> close_result{1};  // what that close returned

    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex cannot be
    // locked twice by one thread.
    std::size_t message_count() {
        std::lock_guard lock(mutex);
        return messages.size();
    }
};

// Receive callback for tests with a Seen as their user pointer. It copies the data so the test can
// compare it after the callback has returned, then answers or closes if the test asked for that.
void on_rx(std::int32_t handle, void* user, J1939Header h, std::uint64_t, const std::uint8_t* data,
           std::uint32_t length, std::uint32_t error) {
    auto* seen = static_cast<Seen*>(user);
    if (error != 0 || h.pgn == 0xEE00) return;  // claims of the other node are not counted
    {
        // The lock ends with this block, before the calls into the stack below. The other
        // callbacks of the same Seen take the same mutex, so it should not be held across a write
        // or a close.
        std::lock_guard lock(seen->mutex);
        seen->messages.emplace_back(data, data + length);
    }
    // 0xFEF2 is the group of the answer itself. Leaving it unanswered keeps two channels that both
    // reply from answering each other without end. The handle is loaded once, so the test and the
    // write use the same value.
    if (const std::int32_t to = seen->reply_to.load(); to != 0 && h.pgn != 0xFEF2) {
        const std::uint8_t reply[] = {0x42};
        (void)j1939_write(to, header(0xFEF2, 0x22), reply, 1, 0);
    }
    // Last: the test may let `seen` go once the result is there.
    if (seen->close_on_message.load()) seen->close_result = j1939_close_channel(handle);
}

// Stores the tag of a sent message, or 0xFFFFFFFF for a failed one. A failure still counts towards
// the number of reports but does not match a small tag such as 5 that a test looks for.
void on_tx(std::int32_t, void* user, std::uint32_t tag, J1939Header, std::uint64_t, std::uint32_t failed) {
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard lock(seen->mutex);
    seen->tx_tags.push_back(failed == 0 ? tag : 0xFFFFFFFFu);
}

// Appends each report without merging repeats, so a test can tell a second claim of the same
// address from the first.
void on_claim(std::int32_t, void* user, std::uint8_t address, std::uint8_t claimed) {
    auto* seen = static_cast<Seen*>(user);
    std::lock_guard lock(seen->mutex);
    seen->claims.emplace_back(address, claimed);
}

// The bus has its timing as soon as the channel is created: nothing is opened here, yet the
// settings can already be read from the network system.
TEST_F(ApiTest, CreateChoosesTheSamplePointByBitRate) {
    struct Case {
        std::uint32_t bitrate;
        double sample_point;
    };
    // The two rates lie on either side of the switch: 500000 bit/s still samples at 87.5 %, and
    // one bit per second more moves the point to 75 %.
    for (const Case c : {Case{500000, 0.875}, Case{500001, 0.75}}) {
        const std::int32_t handle = j1939_create_channel(0, 0, c.bitrate);
        ASSERT_GT(handle, 0);
        auto bus = ostbus::NetworkSystem::instance().find_bus(identity_of(0));
        ASSERT_TRUE(bus);
        EXPECT_EQ(bus->settings().config.nominal.sample_point, c.sample_point) << c.bitrate;
        EXPECT_EQ(bus->settings().config.nominal.bit_rate, static_cast<double>(c.bitrate));
        // The test lets go of the bus before it destroys the channel, so its own reference cannot
        // keep this round's bus alive when the next round asks for another bit rate.
        bus.reset();
        EXPECT_EQ(j1939_destroy_channel(handle), 0);
        // The first destroy removed the handle, so the second finds nothing and reports it like
        // any unknown handle.
        EXPECT_EQ(j1939_destroy_channel(handle), -2);
    }
}

// The accepted range is 1000 to 1000000 bit/s with both ends included. The cases step over each
// end by one: 999 and 1000001 are refused with -3, as is the largest 32-bit value.
TEST_F(ApiTest, CreateTakesTheBitRatesOfClassicCanOnly) {
    struct Case {
        std::uint32_t bitrate;
        bool accepted;
    };
    for (const Case c : {Case{1, false}, Case{10, false}, Case{999, false}, Case{1000, true}, Case{1000000, true},
                         Case{1000001, false}, Case{0xFFFFFFFF, false}}) {
        const std::int32_t handle = j1939_create_channel(0, 0, c.bitrate);
        if (c.accepted) {
            EXPECT_GT(handle, 0) << c.bitrate;
            // Destroyed within the round, because a channel left over would hold the bus at this
            // rate and the next rate would be refused for that reason instead.
            EXPECT_EQ(j1939_destroy_channel(handle), 0);
        } else {
            EXPECT_EQ(handle, -3) << c.bitrate;
        }
    }
}

// As many channels exist at once as the driver has handles to open them with.
TEST_F(ApiTest, CreateIsRefusedBeyondTheChannelsThatCouldOpen) {
    // None of these is opened, so the limit counts channels that exist. With 256 in place the next
    // creation gives -1, and destroying a single one makes room again.
    for (int i = 0; i < 256; ++i) ASSERT_GT(create(0), 0) << i;
    EXPECT_EQ(create(0), -1);
    ASSERT_EQ(j1939_destroy_channel(handles_.back()), 0);
    // The handle is gone, so it leaves the list that TearDown works through.
    handles_.pop_back();
    EXPECT_GT(create(0), 0);
}

// Handles stay positive when the counter runs past the largest one.
TEST_F(ApiTest, HandlesArePositiveWhenTheCounterWraps) {
    // The starts lie just below the largest signed and the largest unsigned 32-bit value. Counting
    // on from the first would give 0x80000000, negative as a signed handle; counting on from the
    // second wraps to 0, which is no valid handle either.
    for (const std::uint32_t count : {0x7FFFFFFEu, 0xFFFFFFFEu}) {
        SCOPED_TRACE(count);
        J1939Channel::set_next_handle_for_testing(count);
        std::vector<std::int32_t> made;
        // Four creations are enough to carry the counter from two below the boundary to beyond it.
        for (int i = 0; i < 4; ++i) made.push_back(j1939_create_channel(0, 0, 250000));
        for (std::int32_t handle : made) EXPECT_GT(handle, 0);
        // Sorting puts equal handles side by side, which adjacent_find needs to notice a duplicate
        // anywhere in the list.
        std::sort(made.begin(), made.end());
        EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
        for (std::int32_t handle : made) EXPECT_EQ(j1939_destroy_channel(handle), 0);
    }
}

// Two channels on one CAN channel get handles of their own but have to agree on the bit rate.
// Asking for 500000 while the bus runs at 250000 gives -2, the same code as a CAN channel that
// does not exist.
TEST_F(ApiTest, ChannelsOfOneCanChannelShareItsBus) {
    const std::int32_t a = create(0);
    const std::int32_t b = create(0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(create(0, 500000), -2);  // the bus runs at another bit rate
    EXPECT_EQ(create(7), -2);          // no such channel
}

TEST_F(ApiTest, UnknownHandlesAndClosedChannels) {
    // A positive number, so it has the form of a real handle and is refused because no channel has
    // it. The null pointers passed below show that the handle is looked up before the other
    // arguments matter.
    constexpr std::int32_t unknown = 0x7FFFFFF0;
    EXPECT_EQ(j1939_open_channel(unknown), -2);
    EXPECT_EQ(j1939_close_channel(unknown), -2);
    EXPECT_EQ(j1939_destroy_channel(unknown), -2);
    EXPECT_EQ(j1939_claim_address(unknown, 0x80, 1), -2);
    EXPECT_EQ(j1939_remove_address_claim(unknown, 0x80), -2);
    EXPECT_EQ(j1939_register_callbacks(unknown, nullptr, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(j1939_read(unknown, nullptr, 0, 0).status, -2);
    EXPECT_EQ(j1939_write(unknown, header(0xFEF1, 1), nullptr, 0, 0), -2);
    EXPECT_EQ(j1939_set_channel_option(unknown, 0, 1), -2);
    EXPECT_EQ(j1939_get_channel_option(unknown, 0).status, -2);

    const std::int32_t handle = create(0);
    ASSERT_GT(handle, 0);
    // Closing is allowed on a channel that is not open and returns 0, so callers need not track
    // whether the open succeeded.
    EXPECT_EQ(j1939_close_channel(handle), 0);  // never opened
    const J1939ReadResult never_opened = j1939_read(handle, nullptr, 0, 0);
    EXPECT_EQ(never_opened.status, -2);
    EXPECT_EQ(never_opened.length, 0u);
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), nullptr, 0, 0), -2);  // not open
    // The same state has different codes: on a channel that is not open, claiming and removing an
    // address give -1, while reading and writing give -2.
    EXPECT_EQ(j1939_claim_address(handle, 0x80, 1), -1);
    EXPECT_EQ(j1939_remove_address_claim(handle, 0x80), -1);
    EXPECT_EQ(j1939_open_channel(handle), 0);
    EXPECT_EQ(j1939_open_channel(handle), -1);  // already open
}

// Follows one reader through an empty queue (-5), a message larger than its buffer (-8), a normal
// message and one without data, to show that a message too large is used up and does not block
// those behind it.
TEST_F(ApiTest, ReadTakesMessagesInOrderAndLosesThoseTooLarge) {
    const std::int32_t reader = open(0);
    const std::int32_t writer = open(1);
    EXPECT_EQ(j1939_read(reader, nullptr, 0, 0).status, -5);

    // Long messages need a claimed source address: written once the claim is through.
    ASSERT_EQ(j1939_claim_address(writer, 0x22, 77), 0);
    // Twenty bytes do not fit the eight of a classic CAN frame, so this goes out as a multi-packet
    // message, and it is also larger than the ten-byte buffer below.
    std::vector<std::uint8_t> long_data(20, 0xAB);
    // The write is refused until the claim is through, so it is tried again. The first 0 ends the
    // loop, so exactly one long message is sent.
    ASSERT_TRUE(ost_test::eventually([&] { return j1939_write(writer, header(0xFECA, 0x22), long_data.data(), 20, 0) == 0; }));
    std::uint8_t buffer[10] = {};
    // The reader may see the claim's Address Claimed first; look for the long message.
    J1939ReadResult r{};
    do {
        r = j1939_read(reader, buffer, sizeof buffer, 5000);
    } while (r.status == 0 && r.header.pgn == 0xEE00);
    // The failed read gives back zeros for header, length and time stamp, so the caller cannot
    // learn from it which message was lost or how large it was.
    EXPECT_EQ(r.status, -8);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(r.header.pgn, 0u);
    EXPECT_EQ(r.timestamp, 0u);

    // It is gone: the next read returns the next message.
    const std::uint8_t three[] = {1, 2, 3};
    ASSERT_EQ(j1939_write(writer, header(0xFEF1, 0x22), three, 3, 0), 0);
    // A null pointer is accepted here because the length is 0; with a length of 3 it would be
    // refused.
    ASSERT_EQ(j1939_write(writer, header(0xFEF3, 0x22), nullptr, 0, 0), 0);  // no data
    r = j1939_read(reader, buffer, sizeof buffer, 5000);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.header, header(0xFEF1, 0x22));
    EXPECT_EQ(r.length, 3u);
    EXPECT_NE(r.timestamp, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), (std::vector<std::uint8_t>{1, 2, 3}));

    // A read without a buffer succeeds when the message has no data, since there is nothing to
    // copy.
    r = j1939_read(reader, nullptr, 0, 5000);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.header.pgn, 0xFEF3u);
    EXPECT_EQ(r.length, 0u);
}

// A missing buffer is a caller's mistake and gives -3 with the message kept, unlike a buffer that
// is too small, which costs the message.
TEST_F(ApiTest, ReadWithoutABufferLeavesTheMessageQueued) {
    const std::int32_t reader = open(0);
    const std::int32_t writer = open(1);
    const std::uint8_t three[] = {1, 2, 3};
    ASSERT_EQ(j1939_write(writer, header(0xFEF1, 0x22), three, 3, 0), 0);
    std::uint8_t buffer[8] = {};
    // Size 0 is refused as well because the waiting message has three bytes, and size 8 because
    // the pointer is null whatever size is claimed for it.
    for (const std::uint32_t size : {0u, 8u}) {
        SCOPED_TRACE(size);
        const J1939ReadResult refused = j1939_read(reader, nullptr, size, 5000);
        EXPECT_EQ(refused.status, -3);
        EXPECT_EQ(refused.length, 0u);
    }
    // No waiting is needed: the refused reads above already waited for the message to arrive, and
    // it is still at the head of the queue.
    const J1939ReadResult r = j1939_read(reader, buffer, sizeof buffer, 0);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + r.length), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A channel that nobody reads keeps a bounded number of events; the reader learns of the
// dropped ones as a receive error where they are missing.
TEST_F(ApiTest, EventsBeyondTheBoundAreDroppedAndReportedInTheirPlace) {
    // The transmit reports collected here tell the test how many of its frames have gone out.
    Seen writer_seen;
    const std::int32_t writer = create(1);
    ASSERT_GT(writer, 0);
    ASSERT_EQ(j1939_register_callbacks(writer, &writer_seen, nullptr, &on_tx, nullptr), 0);
    ASSERT_EQ(j1939_open_channel(writer), 0);
    // The bound is set after the writer has opened and before the reader is created. The
    // destructor sets it to 0 again even when an ASSERT leaves the test early.
    struct Bound {  // for the reader only
        Bound() { set_event_bound_for_testing(5); }
        ~Bound() { set_event_bound_for_testing(0); }
    } const bound;
    const std::int32_t reader = open(0);
    constexpr std::uint8_t frame_count = 200;
    for (std::uint8_t i = 0; i < frame_count; ++i) {
        // Each frame carries its own number, so the reader can tell which were kept. 200 still
        // fits in the one byte.
        const std::uint8_t number[] = {i};
        // A write may be refused for a moment while many frames are waiting, so it is repeated
        // until accepted. The tag 1 asks for a report to on_tx; with tag 0 there would be none to
        // count.
        ASSERT_TRUE(ost_test::eventually([&] { return j1939_write(writer, header(0xFEF1, 0x22), number, 1, 1) == 0; }));
    }
    // Every frame is on the bus, and has reached the reader's full queue, before the reader
    // reads: the writer's acknowledgements may come before the reader's device has passed
    // the frames on.
    ASSERT_TRUE(ost_test::eventually([&] {
        std::lock_guard lock(writer_seen.mutex);
        return writer_seen.tx_tags.size() >= frame_count;
    }));
    // With room for 5 events and 200 frames sent, 195 must have been dropped. Reading before that
    // number is reached would free places and change which frames are lost.
    ASSERT_TRUE(ost_test::eventually([&] { return events_dropped_for_testing(reader) == frame_count - 5u; }));
    std::uint8_t buffer[8] = {};
    // The oldest events are the ones kept: frames 0 to 4 come out in order, and the loss is told
    // right behind them.
    for (std::uint8_t i = 0; i < 5; ++i) {
        const J1939ReadResult r = j1939_read(reader, buffer, sizeof buffer, 5000);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(buffer[0], i);
    }
    const J1939ReadResult lost = j1939_read(reader, buffer, sizeof buffer, 5000);
    EXPECT_EQ(lost.status, -9);
    EXPECT_EQ(lost.header.pgn, 0u);
    EXPECT_EQ(lost.length, 0u);
}

// What a callback reader saw of the numbered frames.
struct CallbackReading {
    // Guards the reading and the error count, which the callback thread updates while the test
    // checks its progress.
    std::mutex mutex;
    ost_test::NumberedReading reading;
    std::size_t other_errors = 0;  // receive errors with a frame: none come here
};

// Turns the calls of the receive callback into the same record that the test keeps for j1939_read,
// so both ways of receiving can be checked alike.
void on_numbered(std::int32_t, void* user, J1939Header h, std::uint64_t, const std::uint8_t* data,
                 std::uint32_t length, std::uint32_t error) {
    auto* seen = static_cast<CallbackReading*>(user);
    std::lock_guard lock(seen->mutex);
    if (error != 0) {
        // A loss belongs to no frame, so it comes with group 0, null data and length 0. An error
        // with something in any of these is about a frame and is counted apart.
        if (h.pgn == 0 && data == nullptr && length == 0) {
            seen->reading.loss();
        } else {
            ++seen->other_errors;
        }
    } else if (h.pgn == 0xFF00 && length >= 4) {
        // The first four bytes hold the frame's number with the high byte first: 00 00 00 64 is
        // 100. The length was checked above, so the read stays within the data.
        seen->reading.record(ost_test::big_endian_u32(data));
    }
}

// Frames the driver dropped while the channels' readers fell behind are told to the
// application where they are missing, once each: a receive error to j1939_read, an error
// call to the receive callback.
TEST_F(ApiTest, FramesTheDriverDroppedAreToldInTheirPlaceToReadersAndCallbacks) {
    // Two channels listen on the same CAN channel, one read by polling and one by callback, so
    // both see the same frames and the same flood.
    const std::int32_t read = open(0);
    CallbackReading called;
    const std::int32_t with_callback = create(0);
    ASSERT_GT(with_callback, 0);
    // Registered before the open, because an open channel refuses new callbacks.
    ASSERT_EQ(j1939_register_callbacks(with_callback, &called, &on_numbered, nullptr, nullptr), 0);
    ASSERT_EQ(j1939_open_channel(with_callback), 0);
    ost_test::NumberedPeer peer(1);

    constexpr std::uint32_t before = 100;
    const std::uint32_t after_flood = ost_test::flood_held_readers(peer, before, 3000);
    std::uint32_t number = after_flood;

    // Frames keep coming until both readers are past the flood.
    ost_test::NumberedReading read_reading;
    std::vector<std::int32_t> read_failures;
    // Empties the queue without waiting and returns at -5. A loss is recorded between the frames
    // where it was found; any other failure is kept for the check below and ends the loop, which
    // might otherwise repeat it forever.
    const auto read_what_is_there = [&] {
        for (;;) {
            std::uint8_t buffer[8] = {};
            const J1939ReadResult r = j1939_read(read, buffer, sizeof buffer, 0);
            if (r.status == -5) return;
            if (r.status == -9) {
                EXPECT_EQ(r.header.pgn, 0u);
                read_reading.loss();
            } else if (r.status != 0) {
                read_failures.push_back(r.status);
                return;
            } else if (r.header.pgn == 0xFF00 && r.length >= 4) {
                read_reading.record(ost_test::big_endian_u32(buffer));
            }
        }
    };
    // Each try sends one more numbered frame, so something keeps arriving behind the gap, and then
    // drains the reader. The loop ends when both records have reached the first number after the
    // flood.
    EXPECT_TRUE(ost_test::eventually([&] {
        peer.write_numbered(number++);
        read_what_is_there();
        std::lock_guard lock(called.mutex);
        return read_reading.reached(after_flood) && called.reading.reached(after_flood);
    }, 30s));
    EXPECT_TRUE(read_failures.empty());
    {
        SCOPED_TRACE("j1939_read");
        read_reading.expect_every_gap_told_once(before);
    }
    // The callbacks end with their channel, before `called` goes.
    ASSERT_EQ(j1939_close_channel(with_callback), 0);
    SCOPED_TRACE("callback");
    // Read without the mutex: the close above has returned, so the callback no longer runs and
    // nothing else writes here.
    EXPECT_EQ(called.other_errors, 0u);
    called.reading.expect_every_gap_told_once(before);
}

// A time limit of -1 waits without end, so closing the channel has to wake the reader. It then
// gets -1, not the -5 of an empty queue.
TEST_F(ApiTest, ReadWithoutLimitEndsWhenTheChannelCloses) {
    const std::int32_t handle = open(0);
    auto waiting = std::async(std::launch::async, [handle] { return j1939_read(handle, nullptr, 0, -1).status; });
    // The read should still be waiting after 50 ms; had it returned at once, the close below would
    // prove nothing.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(j1939_close_channel(handle), 0);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), -1);
}

// Both nodes want address 0x80. In J1939 the lower NAME wins, so 5 beats 10, and the node with 10
// reads the loss as -7 without a header.
TEST_F(ApiTest, LostAddressClaimIsReadAsCannotClaim) {
    const std::int32_t loser = open(0);
    const std::int32_t winner = open(1);
    ASSERT_EQ(j1939_claim_address(loser, 0x80, 10), 0);
    ASSERT_EQ(j1939_claim_address(winner, 0x80, 5), 0);
    J1939ReadResult r{};
    std::uint8_t buffer[8] = {};
    // The winner's own Address Claimed message may arrive first and is skipped. Any failure or
    // other message ends the loop and is judged below.
    do {
        r = j1939_read(loser, buffer, sizeof buffer, 5000);
    } while (r.status == 0 && r.header.pgn == 0xEE00);
    EXPECT_EQ(r.status, -7);
    EXPECT_EQ(r.header.pgn, 0u);
}

// Headers that would go on the bus as something else are refused, and nothing is sent.
TEST_F(ApiTest, WriteRefusesHeadersTheBusCannotCarry) {
    Seen seen;
    const std::int32_t handle = create(0);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(j1939_register_callbacks(handle, &seen, nullptr, nullptr, &on_claim), 0);
    ASSERT_EQ(j1939_open_channel(handle), 0);
    ASSERT_EQ(j1939_claim_address(handle, 0x22, 77), 0);
    // Waits for the claim so that the last case is refused for its unclaimed address 0x23 and not
    // because the channel has no address at all. It also gets the claim's own traffic out of the
    // way before the call log is cleared.
    ASSERT_TRUE(ost_test::eventually([&] {
        std::lock_guard lock(seen.mutex);
        return !seen.claims.empty();
    }));
    const std::vector<std::uint8_t> long_data(20, 1);
    struct Case {
        const char* what;
        J1939Header header;
        std::int32_t length;
    };
    J1939Header priority_8 = header(0xFEF1, 0x22);
    priority_8.priority = 8;
    // The priority has three bits, so 8 does not fit. 0x4FEF1 has bit 18 set, beyond the 18 bits
    // of a group. 0xEA is below 0xF0, which makes 0xEA05 destination-specific, and its low byte is
    // where the destination goes. 255 addresses everybody and cannot be a sender.
    const Case cases[] = {
        {"priority above 7", priority_8, 3},
        {"parameter group above 18 bits", header(0x4FEF1, 0x22), 3},
        {"destination-specific group with its low byte set", header(0xEA05, 0x22, 0x30), 3},
        {"global source address", header(0xFEF1, 0xFF), 3},
        {"long message from an address not claimed", header(0xFECA, 0x23), 20},
    };
    // Cleared right before the cases, so a driver write found afterwards can come from nothing but
    // a header that was let through.
    ASSERT_EQ(obsim_clear_call_log(), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(j1939_write(handle, c.header, long_data.data(), c.length, 7), -3) << c.what;
    }
    EXPECT_TRUE(calls(OBSIM_WRITE).empty());
}

TEST_F(ApiTest, WriteChecksItsArguments) {
    const std::int32_t handle = open(0);
    const std::uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), nullptr, 3, 0), -3);
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), data, -1, 0), -3);
    // The largest J1939 transport message has 255 packets of 7 bytes, 1785 in all, so 1786 is one
    // too many. The array holds three bytes, so the length must be refused before the data is
    // read.
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), data, 1786, 0), -3);
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), nullptr, 0, 0), 0);
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), data, 3, 0), 0);
    // Nine bytes are one more than a frame holds, so a claimed source address is needed. This
    // channel has claimed none and gets -2; the short writes above go out without a claim.
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), std::vector<std::uint8_t>(9).data(), 9, 0), -2);  // no address
    // Makes the next driver write fail with a full transmit buffer, which the interface passes on
    // as -6.
    ASSERT_EQ(obsim_inject(OBSIM_WRITE, -1, -1, obERR_TXBUFOFL, 1), 0);
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), data, 3, 0), -6);
}

TEST_F(ApiTest, OptionsMapTheirErrors) {
    const std::int32_t handle = create(0);
    ASSERT_GT(handle, 0);
    // The transmit echo is on in a new channel.
    EXPECT_EQ(j1939_get_channel_option(handle, J1939_OPTION_TX_ECHO).status, 0);
    EXPECT_EQ(j1939_get_channel_option(handle, J1939_OPTION_TX_ECHO).value, 1u);
    // Passthrough can be changed while the channel is closed. The same call after the open gives
    // -2, and the value read further down is still the 1 set here.
    EXPECT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TP_PASSTHROUGH, 1), 0);
    ASSERT_EQ(j1939_open_channel(handle), 0);
    EXPECT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TP_PASSTHROUGH, 0), -2);
    // Two kinds of bad argument share the code -3: a value the option does not take, and an option
    // number that does not exist.
    EXPECT_EQ(j1939_set_channel_option(handle, J1939_OPTION_TX_ECHO, 2), -3);
    EXPECT_EQ(j1939_set_channel_option(handle, 9, 0), -3);
    const J1939OptionResult invalid = j1939_get_channel_option(handle, 9);
    EXPECT_EQ(invalid.status, -3);
    EXPECT_EQ(invalid.value, 0u);
    EXPECT_EQ(j1939_get_channel_option(handle, J1939_OPTION_TP_PASSTHROUGH).value, 1u);
    // Passthrough refuses long messages as an invalid argument.
    EXPECT_EQ(j1939_write(handle, header(0xFEF1, 1), std::vector<std::uint8_t>(9).data(), 9, 0), -3);
}

// Channel b writes, channel a answers from inside its receive callback, and both report to their
// own Seen. Later a closes itself from that same callback, to show that the interface can be
// called from there without blocking itself.
TEST_F(ApiTest, CallbacksReceiveEventsAndMayCallBack) {
    Seen seen_a;
    Seen seen_b;
    const std::int32_t a = create(0);
    const std::int32_t b = create(1);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    seen_a.reply_to = a;  // answers on its own channel from inside the callback
    ASSERT_EQ(j1939_register_callbacks(a, &seen_a, &on_rx, &on_tx, &on_claim), 0);
    ASSERT_EQ(j1939_register_callbacks(b, &seen_b, &on_rx, &on_tx, &on_claim), 0);
    ASSERT_EQ(j1939_open_channel(a), 0);
    ASSERT_EQ(j1939_open_channel(b), 0);
    // Callbacks are fixed while the channel is open, so even taking them away is refused. A
    // channel with callbacks cannot be read with j1939_read either.
    EXPECT_EQ(j1939_register_callbacks(a, nullptr, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(j1939_read(a, nullptr, 0, 0).status, -2);

    // Gives a one claim to report. The answers do not depend on it: on_rx sends them from 0x22,
    // and messages this short need no claimed address.
    ASSERT_EQ(j1939_claim_address(a, 0x21, 99), 0);
    const std::uint8_t one[] = {7};
    ASSERT_EQ(j1939_write(b, header(0xFEF1, 0x31), one, 1, 0), 0);  // tag 0: no report
    ASSERT_EQ(j1939_write(b, header(0xFEF1, 0x31), one, 1, 5), 0);
    // Each of the two messages brings one answer, so two at b show that a's callback ran and wrote
    // both times.
    ASSERT_TRUE(ost_test::eventually([&] { return seen_b.message_count() >= 2; }));
    ASSERT_TRUE(ost_test::eventually([&] {
        std::lock_guard lock(seen_a.mutex);
        return !seen_a.claims.empty();
    }));
    {
        std::lock_guard lock(seen_b.mutex);
        ASSERT_FALSE(seen_b.tx_tags.empty());
        // The message with tag 0 went first but left no report, so the first entry is the 5.
        EXPECT_EQ(seen_b.tx_tags.front(), 5u);
        // The answers written from a's callback arrived at b.
        EXPECT_EQ(seen_b.messages.front(), (std::vector<std::uint8_t>{0x42}));
    }
    {
        std::lock_guard lock(seen_a.mutex);
        EXPECT_EQ(seen_a.claims.front(), (std::pair<std::uint8_t, std::uint8_t>{0x21, 1}));
    }

    // A callback that closes its own channel: the close returns, the thread ends.
    seen_a.reply_to = 0;
    // Set before the message that triggers it is written, and after the replies are switched off,
    // so the callback does nothing but store the message and close.
    seen_a.close_on_message = true;
    ASSERT_EQ(j1939_write(b, header(0xFEF1, 0x31), one, 1, 0), 0);
    // close_result starts at 1 to mean that the close has not returned yet, so any other value
    // shows the call came back. Had it waited for its own thread to end, the value would stay 1.
    ASSERT_TRUE(ost_test::eventually([&] { return seen_a.close_result.load() != 1; }));
    EXPECT_EQ(seen_a.close_result.load(), 0);
    EXPECT_EQ(j1939_write(a, header(0xFEF1, 0x21), one, 1, 0), -2);
    EXPECT_EQ(j1939_open_channel(a), 0);  // and it opens again

    // The callback threads end with their channels, before what they point to goes.
    EXPECT_EQ(j1939_close_channel(a), 0);
    EXPECT_EQ(j1939_close_channel(b), 0);
}

// Replaces how J1939 channels start their transmit threads while it lives.
class ThreadStarterForTest {
public:
    explicit ThreadStarterForTest(J1939Channel::ThreadStarter starter) {
        J1939Channel::set_thread_starter_for_testing(starter);
    }
    ~ThreadStarterForTest() { J1939Channel::set_thread_starter_for_testing(nullptr); }
    // Not copyable, because the destructor of a copy would end the replacement while the first
    // object still needs it.
    ThreadStarterForTest(const ThreadStarterForTest&) = delete;
    ThreadStarterForTest& operator=(const ThreadStarterForTest&) = delete;
};

// Notes when the transmit thread of a J1939 channel has ended: the last step of closing
// a channel, so destroying one ends its channel soon afterwards.
struct TxThreadEnd {
    // Static because start() runs without an object. A test sets it back to false before it opens
    // the channel it wants to watch.
    static inline std::atomic<bool> ended{false};
    // Wraps the thread's work so that the flag is set on the thread itself once the work has
    // returned. A failure to start is passed on to the channel unchanged.
    static ost::Result<std::thread> start(std::string name, std::function<void()> body) {
        return platform::start_thread(std::move(name), [body = std::move(body)] {
            body();
            ended = true;
        });
    }
};

// What a callback that blocks does: it says it has begun, waits until its channel's
// transmit thread has ended, and then writes through the application's pointer.
struct SlowCallback {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    // Picks the other behaviour of slow_rx, and has to be set before the message arrives.
    std::atomic<bool> destroy_own_channel{false};
    std::atomic<std::int32_t> destroy_result{1};
    // A plain vector without a lock, so the test may look at it after the close or destroy has
    // returned and not before.
    std::vector<std::uint8_t> last_message;  // written by the callback thread only
};

// Holds its callback open until the channel's transmit thread has ended, which happens during a
// close or destroy. A destroy that did not wait for the callback would then return while it is
// still running.
void slow_rx(std::int32_t handle, void* user, J1939Header h, std::uint64_t, const std::uint8_t* data,
             std::uint32_t length, std::uint32_t error) {
    auto* slow = static_cast<SlowCallback*>(user);
    if (error != 0 || h.pgn != 0xFEF1) return;
    // This path ends right after the result is stored. The test frees the object when it sees the
    // result, so nothing may touch it afterwards.
    if (slow->destroy_own_channel.load()) {
        slow->destroy_result = j1939_destroy_channel(handle);
        return;
    }
    // Counted before entered is set, so a test that has seen entered also finds the call in the
    // count.
    ++slow->calls;
    slow->entered = true;
    (void)ost_test::eventually([] { return TxThreadEnd::ended.load(); });
    // The write that matters: it comes after the transmit thread has ended, so a destroy that
    // returned too early would let the test free this object before it is used here.
    slow->last_message.assign(data, data + length);
}

TEST_F(ApiTest, DestroyReturnsOnlyOnceTheCallbackInProgressHasReturned) {
    // Held by pointer so that the test can free it straight after the destroy, as an application
    // would.
    auto slow = std::make_unique<SlowCallback>();
    const std::int32_t a = j1939_create_channel(0, 0, 250000);  // destroyed by the test
    const std::int32_t b = open(1);
    ASSERT_GT(a, 0);
    ASSERT_EQ(j1939_register_callbacks(a, slow.get(), &slow_rx, nullptr, nullptr), 0);
    TxThreadEnd::ended = false;
    {
        // Replaced for this one open. Channel b started its thread earlier, so the flag speaks of
        // a's thread alone.
        const ThreadStarterForTest noting_the_end(&TxThreadEnd::start);
        ASSERT_EQ(j1939_open_channel(a), 0);
    }
    const std::uint8_t one[] = {7};
    ASSERT_EQ(j1939_write(b, header(0xFEF1, 0x31), one, 1, 0), 0);
    // The destroy must find a callback in progress; without this wait it could finish before the
    // message arrived and prove nothing.
    ASSERT_TRUE(ost_test::eventually([&] { return slow->entered.load(); }));

    EXPECT_EQ(j1939_destroy_channel(a), 0);
    EXPECT_TRUE(TxThreadEnd::ended.load());
    // The callback stores the data as its last step, so finding the 7 here shows that the destroy
    // waited for the whole callback, not just for the transmit thread.
    EXPECT_EQ(slow->last_message, (std::vector<std::uint8_t>{7}));
    slow.reset();  // nothing may use it any more

    // A callback that destroys its own channel does not wait for itself.
    auto own = std::make_unique<SlowCallback>();
    own->destroy_own_channel = true;
    const std::int32_t c = j1939_create_channel(0, 0, 250000);
    ASSERT_GT(c, 0);
    ASSERT_EQ(j1939_register_callbacks(c, own.get(), &slow_rx, nullptr, nullptr), 0);
    ASSERT_EQ(j1939_open_channel(c), 0);
    ASSERT_EQ(j1939_write(b, header(0xFEF1, 0x31), one, 1, 0), 0);
    // destroy_result starts at 1 and becomes 0 when the destroy inside the callback has come back.
    // If it waited for the callback it was called from, it would not get there.
    ASSERT_TRUE(ost_test::eventually([&] { return own->destroy_result.load() != 1; }));
    EXPECT_EQ(own->destroy_result.load(), 0);
    EXPECT_EQ(j1939_destroy_channel(c), -2);
}

// Once a close or destroy has begun no callback starts: with events still queued behind
// the callback in progress, it returns after that one alone.
TEST_F(ApiTest, CloseAndDestroyStartNoCallbackOnceCalled) {
    // Counts the frames that have gone out, so each round can be sure that more are on their way
    // to the receiver than the one being handled.
    Seen writer_seen;
    const std::int32_t writer = create(1);
    ASSERT_GT(writer, 0);
    ASSERT_EQ(j1939_register_callbacks(writer, &writer_seen, nullptr, &on_tx, nullptr), 0);
    ASSERT_EQ(j1939_open_channel(writer), 0);
    constexpr std::size_t frame_count = 20;
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        auto slow = std::make_unique<SlowCallback>();
        const std::int32_t a = create(0);
        ASSERT_GT(a, 0);
        ASSERT_EQ(j1939_register_callbacks(a, slow.get(), &slow_rx, nullptr, nullptr), 0);
        // Reset before the open, or the second round would find the flag still set from the first
        // and its callback would not block.
        TxThreadEnd::ended = false;
        {
            const ThreadStarterForTest noting_the_end(&TxThreadEnd::start);
            ASSERT_EQ(j1939_open_channel(a), 0);
        }
        {
            std::lock_guard lock(writer_seen.mutex);
            // The writer serves both rounds, so the reports of the first are removed; otherwise
            // the wait below would be satisfied before this round's frames were sent.
            writer_seen.tx_tags.clear();
        }
        const std::uint8_t one[] = {7};
        for (std::size_t i = 0; i < frame_count; ++i) {
            ASSERT_TRUE(ost_test::eventually([&] { return j1939_write(writer, header(0xFEF1, 0x31), one, 1, 1) == 0; }));
        }
        ASSERT_TRUE(ost_test::eventually([&] {
            std::lock_guard lock(writer_seen.mutex);
            return writer_seen.tx_tags.size() >= frame_count;
        }));
        // The first of the 20 frames is now held in the callback, which leaves 19 that must not
        // start another one.
        ASSERT_TRUE(ost_test::eventually([&] { return slow->entered.load(); }));

        EXPECT_EQ(destroy ? j1939_destroy_channel(a) : j1939_close_channel(a), 0);
        // Still one call, though the callback was free to return as soon as the transmit thread
        // had ended. The queued events were dropped, not worked off.
        EXPECT_EQ(slow->calls.load(), 1);
        EXPECT_EQ(slow->last_message, (std::vector<std::uint8_t>{7}));
        // A closed channel still exists and has to be destroyed; in the other round the handle is
        // already gone.
        if (!destroy) {
            EXPECT_EQ(j1939_destroy_channel(a), 0);
        }
    }
}

// Two receive callbacks, each destroying the other's channel while the other runs.
struct CrossDestroy {
    // The handle of the partner's channel. It is set together with partner before the channels
    // open, and not changed after that, so the callbacks can read both without a lock.
    std::int32_t other = 0;
    const CrossDestroy* partner = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<std::int32_t> result{1};
};

void cross_rx(std::int32_t, void* user, J1939Header h, std::uint64_t, const std::uint8_t*, std::uint32_t,
              std::uint32_t error) {
    auto* self = static_cast<CrossDestroy*>(user);
    // exchange() returns the old value, so the first matching message passes and later ones leave
    // at once. One callback therefore destroys the other channel at most once.
    if (error != 0 || h.pgn != 0xFEF1 || self->entered.exchange(true)) return;
    (void)ost_test::eventually([self] { return self->partner->entered.load(); });
    // Reached when both callbacks are running, or when the wait gives up. Without that wait one
    // channel could be gone before its own callback began, and the two would not cross.
    self->result = j1939_destroy_channel(self->other);  // last: the test may let `self` go
}

// If each destroy waited for the other channel's callback to return, neither could, since both
// callbacks sit inside a destroy. Both have to come back with 0.
TEST_F(ApiTest, CallbacksThatDestroyEachOthersChannelsBothReturn) {
    CrossDestroy on_a;
    CrossDestroy on_b;
    const std::int32_t a = create(0);
    const std::int32_t b = create(1);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    on_a.other = b;
    on_a.partner = &on_b;
    on_b.other = a;
    on_b.partner = &on_a;
    ASSERT_EQ(j1939_register_callbacks(a, &on_a, &cross_rx, nullptr, nullptr), 0);
    ASSERT_EQ(j1939_register_callbacks(b, &on_b, &cross_rx, nullptr, nullptr), 0);
    ASSERT_EQ(j1939_open_channel(a), 0);
    ASSERT_EQ(j1939_open_channel(b), 0);
    const std::uint8_t one[] = {1};
    ASSERT_EQ(j1939_write(a, header(0xFEF1, 0x31), one, 1, 0), 0);
    ASSERT_EQ(j1939_write(b, header(0xFEF1, 0x32), one, 1, 0), 0);
    // Both results start at 1 and are written last, so when both have changed the two destroys
    // have returned.
    EXPECT_TRUE(ost_test::eventually([&] { return on_a.result.load() != 1 && on_b.result.load() != 1; }));
    EXPECT_EQ(on_a.result.load(), 0);
    EXPECT_EQ(on_b.result.load(), 0);
}

// A device that reopens has left the bus; the channel announces its addresses there
// again, and reports them claimed once more.
TEST_F(ApiTest, ChannelsClaimTheirAddressesAgainWhenTheirDeviceReopens) {
    struct Case {
        const char* what;
        std::function<void()> reopen;
    };
    const Case cases[] = {
        {"interface unplugged and plugged in again",
         [] {
             ASSERT_EQ(obsim_remove_interface(0), 0);
             ASSERT_GE(obsim_add_interface(R"({"ean": "20-00000-01234-5", "serial": 12345, "channels": 2})"), 0);
         }},
        {"new bit rate",
         [] {
             // The rate is changed through the bus and not through the J1939 interface, so the
             // channel has to notice the reopening by itself.
             auto bus = ostbus::NetworkSystem::instance().find_bus(identity_of(0));
             ASSERT_TRUE(bus);
             bus->set_bus_config(ostbus::BusConfig::classic(ostbus::BusTiming{500000, 0.875, 0.001, 0.001}));
         }},
    };
    using Claim = std::pair<std::uint8_t, std::uint8_t>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen;
        // Created directly so that it can be destroyed at the end of the round, before the Seen it
        // reports to goes out of scope.
        const std::int32_t handle = j1939_create_channel(0, 0, 250000);
        ASSERT_GT(handle, 0);
        ASSERT_EQ(j1939_register_callbacks(handle, &seen, nullptr, nullptr, &on_claim), 0);
        ASSERT_EQ(j1939_open_channel(handle), 0);
        ASSERT_EQ(j1939_claim_address(handle, 0x80, 42), 0);
        // Returns a copy made under the lock, so the comparisons below work on a list that the
        // callback cannot change.
        const auto claims = [&] {
            std::lock_guard lock(seen.mutex);
            return seen.claims;
        };
        // Waits for exactly one report before the device is reopened, so a second one must come
        // from the reopening.
        ASSERT_TRUE(ost_test::eventually([&] { return claims().size() == 1; }));
        c.reopen();
        EXPECT_TRUE(ost_test::eventually([&] { return claims().size() >= 2; }));
        // The same address is reported as claimed twice, with no report of a lost claim in
        // between.
        EXPECT_EQ(claims(), (std::vector<Claim>{{0x80, 1}, {0x80, 1}}));
        EXPECT_EQ(j1939_destroy_channel(handle), 0);
    }
}

// Holds up the thread start of the next open of a J1939 channel, or the end of its
// transmit thread, until the test lets it go; the open or close runs under the entry
// lock meanwhile.
struct ThreadGate {
    static inline std::atomic<bool> hold_start{false};
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> released{false};
    // Tells the test that the gate opened by itself because the release did not come in time.
    static inline std::atomic<bool> timed_out{false};

    // Reports that the gate has been reached, then blocks. A missing release is noted in timed_out
    // and does not hold the thread forever.
    static void wait() {
        entered = true;
        if (!ost_test::eventually([] { return released.load(); })) timed_out = true;
    }
    // With hold_start the gate is on the thread that opens the channel, before the transmit thread
    // exists. Without it the channel opens normally, and the gate holds the transmit thread after
    // its work, so a close waiting for that thread is held up too.
    static ost::Result<std::thread> start(std::string name, std::function<void()> body) {
        if (hold_start.load()) {
            wait();
            return platform::start_thread(std::move(name), std::move(body));
        }
        return platform::start_thread(std::move(name), [body = std::move(body)] {
            body();
            wait();
        });
    }
    // Called before each round, when no thread is at the gate: clearing released under a waiting
    // thread could leave it there until the time-out.
    static void reset(bool start) {
        hold_start = start;
        entered = false;
        released = false;
        timed_out = false;
    }
};

TEST_F(ApiTest, ReadWithoutTimeOutAnswersWhileItsChannelOpensOrCloses) {
    const std::int32_t a = create(0);
    ASSERT_GT(a, 0);
    const ThreadStarterForTest gated(&ThreadGate::start);
    for (const bool opening : {true, false}) {
        SCOPED_TRACE(opening ? "opening" : "closing");
        ThreadGate::reset(opening);
        std::thread other;
        // The held call blocks, so it runs on a thread of its own while the test thread reads.
        if (opening) {
            other = std::thread([&] { EXPECT_EQ(j1939_open_channel(a), 0); });
        } else {
            ASSERT_EQ(j1939_open_channel(a), 0);
            other = std::thread([&] { EXPECT_EQ(j1939_close_channel(a), 0); });
        }
        // The open or close is now stuck halfway, which is the state the read has to cope with.
        ASSERT_TRUE(ost_test::eventually([] { return ThreadGate::entered.load(); }));
        // Not yet open: no reader. Closing: the queue is empty or has ended.
        const std::int32_t status = j1939_read(a, nullptr, 0, 0).status;
        // Released and joined before the status is judged, so a failed check cannot leave a
        // running std::thread to be destroyed, which would end the program.
        ThreadGate::released = true;
        other.join();
        // If the read had waited for the open or close to finish, the gate would have timed out.
        // That it did not shows the read returned while the gate was held.
        EXPECT_FALSE(ThreadGate::timed_out.load());
        if (opening) {
            EXPECT_EQ(status, -2);
            EXPECT_EQ(j1939_close_channel(a), 0);
        } else {
            EXPECT_TRUE(status == -5 || status == -1) << status;
        }
    }
}

// Configures the shared table from inside a channel creation: from the record that the
// creation writes just before the new channel enters the registry.
class ConfigureDuringCreation final : public logging::Logger {
public:
    // Accepts every record, so the one that write() waits for is not filtered out on the way.
    bool enabled(const logging::Metadata&) const override { return true; }
    void write(const logging::Record& record) override {
        // Recognises the moment by the text of the log message, so changing that text in the
        // library means changing it here as well.
        if (std::string_view(record.message).starts_with("Creating J1939 channel with handle")) {
            result = j1939_configure_shared_address_table();
        }
    }
    // Starts at 1, so the scenario also fails if the record did not come and the table was not
    // asked for at all.
    static inline std::atomic<std::int32_t> result{1};
};

OST_SCENARIO(j1939_shared_address_table_refused_while_a_channel_is_created) {
    if (obsim_reset(nullptr) != 0) return 2;
    // Installed before the first channel is created, because the check hangs on a record written
    // during that creation.
    if (!logging::install(std::make_unique<ConfigureDuringCreation>())) return 3;
    // Holds the exit code of the first check that failed. The scenario goes on after a failure so
    // that its channels are destroyed and the driver is unloaded.
    int result = 0;
    const std::int32_t first = j1939_create_channel(0, 0, 250000);
    if (first <= 0) result = 4;
    if (result == 0 && ConfigureDuringCreation::result.load() != -1) result = 5;
    // The channel kept the choice it made at its start, and the next one is created too.
    const std::int32_t second = j1939_create_channel(0, 0, 250000);
    if (result == 0 && second <= 0) result = 6;
    if (first > 0) (void)j1939_destroy_channel(first);
    if (second > 0) (void)j1939_destroy_channel(second);
    ostbus::NetworkSystem::instance().unload_driver();
    return result;
}

// Run as a scenario and judged by its exit code, because it installs a logger and depends on the
// shared table not having been configured before. Exit code 0 means that each step did what was
// expected.
TEST(ApiProcess, SharedAddressTableIsNotConfiguredWhileAChannelIsCreated) {
    EXPECT_EQ(ost_test::run_scenario("j1939_shared_address_table_refused_while_a_channel_is_created").exit_code, 0);
}

OST_SCENARIO(j1939_shared_address_table_configures_once) {
    // The first call takes effect and the second gets -1: the choice can be made once and not
    // repeated.
    if (j1939_configure_shared_address_table() != 0) return 2;
    if (j1939_configure_shared_address_table() != -1) return 3;
    return 0;
}

OST_SCENARIO(j1939_shared_address_table_refused_after_a_channel) {
    if (obsim_reset(nullptr) != 0) return 2;
    int result = 0;
    const std::int32_t handle = j1939_create_channel(0, 0, 250000);
    if (handle <= 0) result = 3;
    // The channel exists but has not been opened; its creation is enough to settle the choice of
    // table.
    if (result == 0 && j1939_configure_shared_address_table() != -1) result = 4;
    if (handle > 0 && j1939_destroy_channel(handle) != 0) result = 5;
    ostbus::NetworkSystem::instance().unload_driver();
    return result;
}

OST_SCENARIO(j1939_start_log_twice) {
    // The log file is created in the working directory, so the scenario moves to the directory
    // that the test passes as its first argument.
    std::filesystem::current_path(args.at(0));
    if (j1939_start_log() != 0) return 2;
    if (j1939_start_log() != -1) return 3;
    return 0;
}

// Two separate scenarios, because the choice lasts: a table configured in the first would make the
// refusal in the second come from that and not from the channel.
TEST(ApiProcess, SharedAddressTableIsConfiguredOnceAndBeforeAnyChannel) {
    EXPECT_EQ(ost_test::run_scenario("j1939_shared_address_table_configures_once").exit_code, 0);
    EXPECT_EQ(ost_test::run_scenario("j1939_shared_address_table_refused_after_a_channel").exit_code, 0);
}

TEST(ApiProcess, StartLogWritesTheFileAndRefusesASecondLogger) {
    ost_test::TempDir dir;
    // ASSERT, since without a successful run there may be no file to read. Both calls have been
    // made by then: the one that started the log and the one refused with -1.
    ASSERT_EQ(ost_test::run_scenario("j1939_start_log_twice", {dir.path().string()}).exit_code, 0);
    const std::string text = ost_test::TempDir::read(dir.path() / "ostj1939lib.log");
    EXPECT_NE(text.find("Z [INFO][ostj1939lib] Logging started\n"), std::string::npos) << text;
    // The refused second start is written to the log that the first one opened, so both lines are
    // in the same file. The Z before each bracket is the end of the time stamp.
    EXPECT_NE(text.find("Z [ERROR][ostj1939lib] Failed to initialize logging: "), std::string::npos) << text;
    // "2026-12-17T05:40:00.123Z": RFC 3339 in UTC with milliseconds.
    ASSERT_GE(text.size(), 24u);
    // The fixed places of the time stamp: the dash after a four-digit year at 4, T between date
    // and time at 10, the point before the milliseconds at 19, Z at 23. The last index is why at
    // least 24 characters are required first.
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text[19], '.');
    EXPECT_EQ(text[23], 'Z');
}

}  // namespace
}  // namespace ostj1939lib
