#include "buffers/message_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "test_support/capture_log.hpp"

namespace ostrel32 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<MessageBuffer> make_buffer(std::uint32_t capacity,
                                           BufferDirection direction = BufferDirection::Receive) {
    auto buffer = MessageBuffer::create(capacity, direction);
    EXPECT_TRUE(buffer.has_value());
    return std::move(buffer).value();
}

Bytes record_of(std::size_t size, std::uint8_t seed) {
    Bytes record(size);
    for (std::size_t i = 0; i < size; ++i) record[i] = static_cast<std::uint8_t>(seed + i);
    return record;
}

// Pops into an area of `area` bytes: the record taken (empty when none came) or the error.
struct Popped {
    bool ok = false;
    Bytes record;
    MessageBufferError error{};
};

Popped pop_from(MessageBuffer& buffer, std::size_t area, MessageBuffer::Duration wait = 0ns) {
    Bytes output(area, 0xEE);
    const auto result = buffer.pop(output, wait);
    Popped popped;
    if (!result) {
        popped.error = result.error();
        return popped;
    }
    popped.ok = true;
    popped.record.assign(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(*result));
    return popped;
}

Popped pop_later_result(std::future<Popped>& reader, MessageBuffer& buffer) {
    // A reader that does not return in time is released, so a failure cannot hang the test.
    if (reader.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "reader did not return in time";
        buffer.mark_disconnected();
    }
    return reader.get();
}

// Starts a reader on another thread; its result is taken with pop_later_result.
std::future<Popped> pop_later(MessageBuffer& buffer, MessageBuffer::Duration wait) {
    return std::async(std::launch::async, [&buffer, wait] { return pop_from(buffer, 8, wait); });
}

// Starts a thread waiting until the buffer is empty.
std::future<bool> wait_empty_later(MessageBuffer& buffer, MessageBuffer::Duration timeout) {
    return std::async(std::launch::async,
                      [&buffer, timeout] { return buffer.wait_until_empty(timeout); });
}

bool wait_empty_result(std::future<bool>& waiter, MessageBuffer& buffer) {
    if (waiter.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "waiter did not return in time";
        buffer.clear();
    }
    return waiter.get();
}

TEST(MessageBufferErrors, KindsHaveTheirTexts) {
    EXPECT_EQ(fmt::format("{}", MessageBufferError::Full), "Message buffer full");
    EXPECT_EQ(fmt::format("{}", MessageBufferError::Corrupted), "Message buffer corrupted");
    EXPECT_EQ(fmt::format("{}", MessageBufferError::OutputTooSmall),
              "Output buffer too small for message");
    EXPECT_EQ(fmt::format("{}", MessageBufferError::Disconnected), "Client disconnected");
    EXPECT_EQ(fmt::format("{}", MessageBufferError::Lost), "Messages lost before reaching the buffer");
}

class MessageBufferTest : public ::testing::Test {
protected:
    // The buffer's records since the last call, each as its level and message.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        for (const auto& line : log_.take()) {
            if (line.target == "ostrel32::message_buffer") {
                lines.push_back(std::string(logging::level_name(line.level)) + " " + line.message);
            }
        }
        return lines;
    }

    ost_test::CaptureLog log_;
};

TEST_F(MessageBufferTest, ExactCapacityCountsThePrefixes) {
    auto buffer = make_buffer(10);
    ASSERT_TRUE(buffer->push(record_of(8, 1)).has_value());  // 8 + 2 = 10: exactly full
    const auto refused = buffer->push(record_of(1, 9));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), MessageBufferError::Full);
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"WARN Message buffer overflow - dropping message (1 bytes, buffer 10/10)"});

    // A zero-byte record still takes its two-byte prefix.
    auto tiny = make_buffer(2);
    EXPECT_TRUE(tiny->push({}).has_value());
    EXPECT_FALSE(tiny->push({}).has_value());
    auto none = make_buffer(0);
    EXPECT_FALSE(none->push({}).has_value());
    EXPECT_EQ(pop_from(*none, 8, 1ms).record.size(), 0u);
}

TEST_F(MessageBufferTest, ReceiveOverflowIsReportedOnceAndEmptiesTheRing) {
    auto buffer = make_buffer(10);
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    ASSERT_TRUE(buffer->push(record_of(3, 2)).has_value());
    ASSERT_FALSE(buffer->push(record_of(3, 3)).has_value());
    log_lines();

    // The next reader learns of the loss once; the records before it are gone with it.
    const auto first = pop_from(*buffer, 64);
    ASSERT_FALSE(first.ok);
    EXPECT_EQ(first.error, MessageBufferError::Full);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"ERROR Message buffer full"});
    EXPECT_FALSE(buffer->take_overflow());
    const auto second = pop_from(*buffer, 64);
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.record.empty());
    EXPECT_TRUE(buffer->wait_until_empty(0ns));

    // The read path's own check: take the flag, then clear.
    ASSERT_TRUE(buffer->push(record_of(6, 4)).has_value());
    ASSERT_FALSE(buffer->push(record_of(6, 5)).has_value());
    EXPECT_TRUE(buffer->take_overflow());
    EXPECT_FALSE(buffer->take_overflow());
    buffer->clear();
    EXPECT_TRUE(buffer->wait_until_empty(0ns));
    ASSERT_TRUE(buffer->push(record_of(8, 6)).has_value());
    EXPECT_EQ(pop_from(*buffer, 64).record, record_of(8, 6));
}

TEST_F(MessageBufferTest, LossesBeforeTheBufferAreReportedOnceEachWhereTheyLieAndKeepTheRecords) {
    auto buffer = make_buffer(64);
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    buffer->note_loss();
    ASSERT_TRUE(buffer->push(record_of(3, 2)).has_value());
    buffer->note_loss();
    buffer->note_loss();
    ASSERT_TRUE(buffer->push(record_of(3, 3)).has_value());
    EXPECT_EQ(buffer->record_sizes(), (std::vector<std::size_t>{3, 3, 3}));

    // Every record queued, in order, with one report per loss where it was noted.
    EXPECT_EQ(pop_from(*buffer, 8).record, record_of(3, 1));
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Lost);
    EXPECT_EQ(pop_from(*buffer, 8).record, record_of(3, 2));
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Lost);
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Lost);
    EXPECT_EQ(pop_from(*buffer, 8).record, record_of(3, 3));
    EXPECT_TRUE(pop_from(*buffer, 8).ok);
    EXPECT_TRUE(pop_from(*buffer, 8).record.empty());
    EXPECT_FALSE(buffer->take_overflow());
    EXPECT_TRUE(buffer->wait_until_empty(0ns));

    // A reader waiting for a record learns of a loss at once.
    auto reader = pop_later(*buffer, MessageBuffer::no_limit);
    buffer->note_loss();
    const auto woken = pop_later_result(reader, *buffer);
    ASSERT_FALSE(woken.ok);
    EXPECT_EQ(woken.error, MessageBufferError::Lost);

    // Dropping the records drops the losses that lay before them: the drop is reported
    // (or asked for) on its own.
    buffer->note_loss();
    buffer->clear();
    EXPECT_TRUE(pop_from(*buffer, 8).ok);
    buffer->note_loss();
    ASSERT_TRUE(buffer->push(record_of(3, 4)).has_value());
    ASSERT_FALSE(buffer->push(record_of(60, 5)).has_value());
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Full);
    EXPECT_TRUE(pop_from(*buffer, 8).ok);
    EXPECT_TRUE(buffer->wait_until_empty(0ns));
    // A loss that finds no room to be noted in its place is an overflow.
    auto small = make_buffer(7);
    ASSERT_TRUE(small->push(record_of(4, 6)).has_value());
    small->note_loss();
    EXPECT_EQ(pop_from(*small, 8).error, MessageBufferError::Full);
    EXPECT_TRUE(small->wait_until_empty(0ns));

    // After a disconnect, that is what every reader learns.
    buffer->note_loss();
    buffer->mark_disconnected();
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Disconnected);
}

TEST_F(MessageBufferTest, TransmitOverflowKeepsTheQueuedRecords) {
    auto buffer = make_buffer(10, BufferDirection::Transmit);
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    ASSERT_TRUE(buffer->push(record_of(3, 2)).has_value());
    const auto refused = buffer->push(record_of(3, 3));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), MessageBufferError::Full);
    EXPECT_FALSE(buffer->take_overflow());

    EXPECT_EQ(pop_from(*buffer, 32).record, record_of(3, 1));
    EXPECT_EQ(pop_from(*buffer, 32).record, record_of(3, 2));
    // Room again after the pops.
    ASSERT_TRUE(buffer->push(record_of(3, 3)).has_value());
    EXPECT_EQ(pop_from(*buffer, 32).record, record_of(3, 3));
}

TEST_F(MessageBufferTest, RecordsLongerThanTheLengthPrefixAreRefused) {
    auto buffer = make_buffer(70000, BufferDirection::Transmit);
    EXPECT_FALSE(buffer->push(record_of(65536, 0)).has_value());
    ASSERT_TRUE(buffer->push(record_of(65535, 7)).has_value());
    const auto popped = pop_from(*buffer, 65535);
    EXPECT_EQ(popped.record, record_of(65535, 7));
}

TEST_F(MessageBufferTest, RecordsSurviveEveryWrapOfTheRing) {
    // A ring of 7 bytes with records of 0 to 4 bytes: prefixes and bodies wrap at every
    // position. Up to two records are queued at a time.
    auto buffer = make_buffer(7, BufferDirection::Transmit);
    std::uint8_t seed = 0;
    Bytes pending;
    for (int round = 0; round < 200; ++round) {
        const Bytes record = record_of(static_cast<std::size_t>(round % 5), seed++);
        const Bytes next = record_of(static_cast<std::size_t>((round * 3) % 2), seed++);
        ASSERT_TRUE(buffer->push(record).has_value()) << round;
        std::vector<std::size_t> sizes{record.size()};
        if (record.size() + next.size() + 4 <= 7) {
            ASSERT_TRUE(buffer->push(next).has_value()) << round;
            sizes.push_back(next.size());
        }
        EXPECT_EQ(buffer->record_sizes(), sizes) << round;
        EXPECT_EQ(pop_from(*buffer, 8).record, record) << round;
        if (record.size() + next.size() + 4 <= 7) {
            EXPECT_EQ(pop_from(*buffer, 8).record, next) << round;
        }
        ASSERT_TRUE(buffer->wait_until_empty(0ns)) << round;
    }
}

TEST_F(MessageBufferTest, TooSmallOutputKeepsTheRecordAtTheHead) {
    auto buffer = make_buffer(64);
    ASSERT_TRUE(buffer->push(record_of(5, 1)).has_value());
    ASSERT_TRUE(buffer->push(record_of(2, 2)).has_value());

    const auto small = pop_from(*buffer, 4);
    ASSERT_FALSE(small.ok);
    EXPECT_EQ(small.error, MessageBufferError::OutputTooSmall);
    EXPECT_EQ(pop_from(*buffer, 5).record, record_of(5, 1));
    EXPECT_EQ(pop_from(*buffer, 5).record, record_of(2, 2));
}

TEST_F(MessageBufferTest, PopWaitsForItsLimitOrForARecord) {
    auto buffer = make_buffer(64);
    EXPECT_EQ(pop_from(*buffer, 8, 0ns).record.size(), 0u);

    const auto start = std::chrono::steady_clock::now();
    const auto timed_out = pop_from(*buffer, 8, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_TRUE(timed_out.ok);
    EXPECT_TRUE(timed_out.record.empty());

    // A reader without limit is ended by a push from another thread (given a moment to
    // start waiting, so that it is the push's wake-up that ends it).
    auto reader = pop_later(*buffer, MessageBuffer::no_limit);
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(buffer->push(record_of(4, 3)).has_value());
    EXPECT_EQ(pop_later_result(reader, *buffer).record, record_of(4, 3));

    // A wait whose deadline cannot be represented also has no limit.
    auto long_reader = pop_later(*buffer, MessageBuffer::Duration::max() - 1ns);
    EXPECT_EQ(long_reader.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(buffer->push(record_of(1, 9)).has_value());
    EXPECT_EQ(pop_later_result(long_reader, *buffer).record, record_of(1, 9));
}

TEST_F(MessageBufferTest, DisconnectEndsBlockedReadersAndEveryLaterPop) {
    auto buffer = make_buffer(64);
    auto reader = pop_later(*buffer, MessageBuffer::no_limit);
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    buffer->mark_disconnected();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    const auto woken = reader.get();
    ASSERT_FALSE(woken.ok);
    EXPECT_EQ(woken.error, MessageBufferError::Disconnected);

    // Records pushed after (or left before) the disconnect are not handed out.
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Disconnected);
    EXPECT_FALSE(pop_from(*buffer, 8).ok);
    buffer->clear();
    EXPECT_EQ(pop_from(*buffer, 8, 1s).error, MessageBufferError::Disconnected);
    // Waiting until empty is not ended by the disconnect, only by the ring.
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    EXPECT_FALSE(buffer->wait_until_empty(20ms));
}

TEST_F(MessageBufferTest, TwoReadersEachTakeOneRecord) {
    auto buffer = make_buffer(64);
    auto first = pop_later(*buffer, MessageBuffer::no_limit);
    auto second = pop_later(*buffer, MessageBuffer::no_limit);
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(1ms), std::future_status::timeout);
    ASSERT_TRUE(buffer->push(record_of(2, 10)).has_value());
    ASSERT_TRUE(buffer->push(record_of(3, 20)).has_value());
    std::vector<Bytes> got{pop_later_result(first, *buffer).record,
                           pop_later_result(second, *buffer).record};
    std::sort(got.begin(), got.end());
    std::vector<Bytes> want{record_of(2, 10), record_of(3, 20)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(MessageBufferTest, WakeReadersEndsWaitingPopsAndIsNotLost) {
    auto buffer = make_buffer(64, BufferDirection::Transmit);

    // Two readers waiting without limit: both return with nothing once woken. Each wake
    // either reaches the waiting readers or is kept for the next pop that would wait, so
    // waking until both have returned ends quickly unless a wake-up is swallowed.
    auto first = pop_later(*buffer, MessageBuffer::no_limit);
    auto second = pop_later(*buffer, MessageBuffer::no_limit);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while ((first.wait_for(1ms) != std::future_status::ready ||
            second.wait_for(1ms) != std::future_status::ready) &&
           std::chrono::steady_clock::now() < limit) {
        buffer->wake_readers();
    }
    const auto first_result = pop_later_result(first, *buffer);
    const auto second_result = pop_later_result(second, *buffer);
    EXPECT_TRUE(first_result.ok && first_result.record.empty());
    EXPECT_TRUE(second_result.ok && second_result.record.empty());

    // A wake given before the reader waits makes that reader's pop return at once, once.
    auto fresh = make_buffer(64, BufferDirection::Transmit);
    fresh->wake_readers();
    auto early = pop_later(*fresh, MessageBuffer::no_limit);
    const auto early_result = pop_later_result(early, *fresh);
    EXPECT_TRUE(early_result.ok && early_result.record.empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pop_from(*fresh, 8, 30ms).record.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // A wake never costs a record.
    ASSERT_TRUE(fresh->push(record_of(3, 1)).has_value());
    fresh->wake_readers();
    EXPECT_EQ(pop_from(*fresh, 8, MessageBuffer::no_limit).record, record_of(3, 1));
}

TEST_F(MessageBufferTest, BatchIsStoredInOrderAndRefusedRecordsAreRemembered) {
    auto buffer = make_buffer(16);  // room for 3 + 2, 4 + 2 and 3 + 2 bytes, not a fourth
    const Bytes records = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<std::uint16_t> lengths = {3, 4, 3, 2};
    EXPECT_EQ(buffer->push_batch(records, lengths), 3u);
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Full);  // the refused fourth
    EXPECT_TRUE(buffer->empty());

    // A reader blocked before the batch takes its first record.
    auto roomy = make_buffer(64);
    auto waiting = pop_later(*roomy, MessageBuffer::no_limit);
    EXPECT_EQ(roomy->push_batch(records, lengths), 4u);
    EXPECT_EQ(pop_later_result(waiting, *roomy).record, (Bytes{1, 2, 3}));
    EXPECT_EQ(pop_from(*roomy, 8).record, (Bytes{4, 5, 6, 7}));
    EXPECT_EQ(pop_from(*roomy, 8).record, (Bytes{8, 9, 10}));
    EXPECT_EQ(pop_from(*roomy, 8).record, (Bytes{11, 12}));
    EXPECT_TRUE(roomy->empty());
}

// Losses handed over with the records around them land in the same step: a reader that
// takes the last record of the batch finds the loss after it there already.
TEST_F(MessageBufferTest, LossesInABatchAreNotedWhereTheyLieWithItsRecords) {
    auto buffer = make_buffer(64);
    const Bytes records = {1, 2, 3, 4, 5, 6, 7};
    const std::uint16_t loss = MessageBuffer::loss_entry;
    EXPECT_EQ(buffer->push_batch(records, std::vector<std::uint16_t>{3, loss, 4, loss}), 2u);
    EXPECT_EQ(pop_from(*buffer, 8).record, (Bytes{1, 2, 3}));
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Lost);
    EXPECT_EQ(pop_from(*buffer, 8).record, (Bytes{4, 5, 6, 7}));
    EXPECT_EQ(pop_from(*buffer, 8).error, MessageBufferError::Lost);
    EXPECT_TRUE(pop_from(*buffer, 8).ok);
    EXPECT_TRUE(buffer->empty());

    // Without room for its mark the loss is an overflow, as note_loss makes it.
    auto small = make_buffer(6);
    EXPECT_EQ(small->push_batch(Bytes{1, 2, 3, 4}, std::vector<std::uint16_t>{4, loss}), 1u);
    EXPECT_EQ(pop_from(*small, 8).error, MessageBufferError::Full);
    EXPECT_TRUE(small->empty());
}

TEST_F(MessageBufferTest, WaitForRecordTakesNothing) {
    auto buffer = make_buffer(64, BufferDirection::Transmit);
    EXPECT_FALSE(buffer->wait_for_record(0ns));
    EXPECT_FALSE(buffer->wait_for_record(10ms));
    auto waiting = std::async(std::launch::async, [&] { return buffer->wait_for_record(MessageBuffer::no_limit); });
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(buffer->wait_for_record(MessageBuffer::no_limit));  // still there
    EXPECT_EQ(pop_from(*buffer, 8).record, record_of(3, 1));
    // A wake-up ends the wait with nothing.
    buffer->wake_readers();
    EXPECT_FALSE(buffer->wait_for_record(MessageBuffer::no_limit));
}

TEST_F(MessageBufferTest, WaitUntilEmptyEndsWhenTheRingEmpties) {
    auto buffer = make_buffer(64, BufferDirection::Transmit);
    EXPECT_TRUE(buffer->wait_until_empty(0ns));
    ASSERT_TRUE(buffer->push(record_of(3, 1)).has_value());
    ASSERT_TRUE(buffer->push(record_of(3, 2)).has_value());
    EXPECT_FALSE(buffer->wait_until_empty(0ns));
    EXPECT_FALSE(buffer->wait_until_empty(20ms));

    // Drained by a reader: the waiter without limit returns true. The waiter is given a
    // moment to start waiting, so that it is the pop's wake-up that ends it.
    auto waiter = wait_empty_later(*buffer, MessageBuffer::no_limit);
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(pop_from(*buffer, 8).record, record_of(3, 1));
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(pop_from(*buffer, 8).record, record_of(3, 2));
    EXPECT_TRUE(wait_empty_result(waiter, *buffer));

    // Emptied by clear.
    ASSERT_TRUE(buffer->push(record_of(3, 3)).has_value());
    auto cleared = wait_empty_later(*buffer, MessageBuffer::no_limit);
    EXPECT_EQ(cleared.wait_for(20ms), std::future_status::timeout);
    buffer->clear();
    EXPECT_TRUE(wait_empty_result(cleared, *buffer));
}

TEST_F(MessageBufferTest, ProducerAndConsumerKeepOrderThroughASmallRing) {
    // A transmit-style producer that retries refused pushes, and a reader with short waits.
    // Records of 1 to 9 bytes, so that an empty answer always means "nothing yet".
    auto buffer = make_buffer(23, BufferDirection::Transmit);
    constexpr int count = 5000;
    const auto nth = [](int i) {
        return record_of(static_cast<std::size_t>(i % 9 + 1), static_cast<std::uint8_t>(i));
    };
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; i < count && !stop; ++i) {
            const Bytes record = nth(i);
            while (!stop && !buffer->push(record).has_value()) std::this_thread::yield();
        }
    });
    int received = 0;
    bool in_order = true;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (received < count && std::chrono::steady_clock::now() < limit) {
        const auto popped = pop_from(*buffer, 9, 10ms);
        if (popped.ok && popped.record.empty()) continue;
        if (!popped.ok || popped.record != nth(received)) {
            in_order = false;
            break;
        }
        ++received;
    }
    stop = true;
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, count);
}

}  // namespace
}  // namespace ostrel32
