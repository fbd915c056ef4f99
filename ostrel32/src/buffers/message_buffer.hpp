#pragma once
// The bounded queue between an RP1210 client's threads: one per client and direction.
// Whole records are stored in a byte ring of fixed capacity, each behind a two-byte length
// (high byte first), so the limit is counted in bytes, prefixes included.
//
// A record that does not fit is refused. On a receive buffer the loss is remembered: the
// next pop reports `Full` and empties the ring, so the application learns that received
// records were lost. On a transmit buffer the caller already knows which record was not
// taken, so the records queued before stay queued.
//
// Records lost before they reached the buffer (frames the driver dropped) are noted by the
// filler where they were lost: a receive buffer keeps the loss in the ring as a mark
// between the records (a length prefix of 0xFFFF with no body), so the reader takes the
// records queued before it, then one `Lost`, then the records after it. A loss that finds
// no room for its mark is an overflow, as the record after it would be.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

enum class MessageBufferError : std::uint8_t {
    Full = 0,
    Corrupted = 1,
    OutputTooSmall = 2,
    Disconnected = 3,
    Lost = 4,
};

// "Message buffer full", "Message buffer corrupted", "Output buffer too small for message",
// "Client disconnected", "Messages lost before reaching the buffer".
std::string_view message_buffer_error_text(MessageBufferError error);

enum class BufferDirection : std::uint8_t {
    Receive,   // filled by the receive path, read by the application
    Transmit,  // filled by the application, read by the transmit thread
};

// The RP1210 code that connect answers when the ring cannot be allocated.
inline constexpr std::int32_t buffer_allocation_failed_code = 133;

class MessageBuffer {
public:
    using Duration = std::chrono::nanoseconds;
    // A wait that never runs out.
    static constexpr Duration no_limit = Duration::max();
    // Records are at most this long: the length prefix has 16 bits. In a receive buffer
    // its largest value marks a loss, so records there are one byte shorter at most.
    static constexpr std::size_t max_record_size = 0xFFFF;
    // In the lengths of push_batch: a loss noted there, in its place among the records.
    static constexpr std::uint16_t loss_entry = 0xFFFF;

    // An empty buffer with `capacity` bytes reserved for the ring. A capacity that cannot be
    // allocated fails with buffer_allocation_failed_code.
    static ost::Result<std::shared_ptr<MessageBuffer>> create(std::uint32_t capacity,
                                                              BufferDirection direction);

    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    // Appends one record, or refuses it with `Full` when it does not fit (records longer than
    // max_record_size never fit). Never blocks.
    ost::Result<void, MessageBufferError> push(std::span<const std::uint8_t> record);

    // Appends the records laid end to end in `records`, `lengths` giving their sizes, in
    // order, under one lock and with one wake-up; each is refused as push refuses it. A
    // length of loss_entry notes a loss there, as note_loss does, so that a reader never
    // finds the records before a loss without the loss after them. Answers how many
    // records were stored.
    std::size_t push_batch(std::span<const std::uint8_t> records, std::span<const std::uint16_t> lengths);
    // Takes the oldest record into `output` and answers its length; 0 when no record came
    // within `wait` (zero: no waiting; no_limit, or any wait whose deadline cannot be
    // represented: no time limit). `OutputTooSmall` leaves the record at the head.
    // `Disconnected` is answered, at once and from then on, after mark_disconnected. A
    // loss noted is answered as `Lost` in its place among the records.
    ost::Result<std::size_t, MessageBufferError> pop(std::span<std::uint8_t> output,
                                                     Duration wait);

    // Waits as pop does, without taking anything: true when a record (or a failure that
    // pop would report) is there, false when `wait` ran out or wake_readers was called.
    bool wait_for_record(Duration wait);
    // True when no record is stored.
    bool empty() const;
    // The lengths of the records stored, oldest first (losses noted among them left out).
    std::vector<std::size_t> record_sizes() const;
    // True when the ring is empty, at once or within `timeout` (zero: answer at once).
    bool wait_until_empty(Duration timeout);

    bool is_corrupted() const;
    // The overflow flag of a receive buffer; reading it clears it.
    bool take_overflow();
    // One-way: every waiting reader wakes and every pop answers `Disconnected`.
    void mark_disconnected();
    // Records were lost before they reached a receive buffer: one `Lost` for the readers
    // after the records pushed so far and before the next one. Without room for its mark
    // the loss is an overflow. Wakes a waiting reader. A transmit buffer ignores it.
    void note_loss();
    // Drops all records and the losses among them and clears the overflow and corrupted
    // flags (not the disconnected one); wakes the threads waiting until empty.
    void clear();
    // Makes the readers waiting in pop return (with 0 when nothing arrived), so that they
    // can look at their own stop or schedule flags. When no reader waits, the next pop that
    // would wait returns at once instead, so a wake-up given just before a reader starts to
    // wait is not lost.
    void wake_readers();

    std::uint32_t capacity() const { return capacity_; }
    // Whether a record of `size` bytes fits in the empty buffer: a longer one is refused
    // whatever the buffer holds.
    bool ever_holds(std::size_t size) const;

private:
    MessageBuffer(std::unique_ptr<std::uint8_t[]> storage, std::uint32_t capacity,
                  BufferDirection direction);

    // Ring primitives; the lock is held.
    std::uint8_t byte_at(std::size_t offset) const;
    void append(std::uint8_t byte);
    void copy_out(std::size_t offset, std::span<std::uint8_t> output) const;
    void drop_front(std::size_t count);
    void drop_all();
    bool has_news() const;
    // The longest record this buffer stores, whatever room it has.
    std::size_t longest_record() const;
    // Appends one record when it fits; the lock is held.
    bool store(std::span<const std::uint8_t> record);
    // Notes a loss of a receive buffer in its place, or as an overflow without room for
    // its mark; the lock is held.
    void store_loss();
    // The wait of pop and wait_for_record: true when there is news to take.
    bool wait_for_news(std::unique_lock<platform::Mutex>& guard, Duration wait);

    mutable platform::Mutex lock_;
    const std::unique_ptr<std::uint8_t[]> storage_;
    const std::uint32_t capacity_;
    const BufferDirection direction_;
    std::size_t head_ = 0;  // offset of the oldest byte
    std::size_t used_ = 0;  // bytes stored
    bool overflow_ = false;
    bool corrupted_ = false;
    bool disconnected_ = false;
    std::size_t waiting_readers_ = 0;
    std::uint64_t wake_generation_ = 0;
    bool wake_pending_ = false;
    platform::ConditionVariable data_ready_;
    platform::ConditionVariable emptied_;
};

}  // namespace ostrel32

template <>
struct fmt::formatter<ostrel32::MessageBufferError> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(ostrel32::MessageBufferError error, FormatContext& ctx) const {
        const std::string_view text = ostrel32::message_buffer_error_text(error);
        return fmt::formatter<fmt::string_view>::format(
            fmt::string_view(text.data(), text.size()), ctx);
    }
};
