/*
 * Passes whole records from one thread to another through a byte ring of fixed size. Writers
 * append a length and a body under the lock and then wake a reader; pop waits for news, checks the
 * failure flags first, then takes the entry at the head. A loss is kept either as a mark in the
 * ring, which preserves its place, or as the overflow flag, which costs the reader the whole ring.
 * Two conditions share the lock: one for readers waiting for news, one for threads waiting until
 * the ring is empty.
 */
#include "buffers/message_buffer.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "platform/log.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view target = "ostrel32::message_buffer";
constexpr std::size_t prefix_size = 2;
// The length prefix of a loss mark, which has no body.
constexpr std::size_t loss_mark = 0xFFFF;

using Clock = std::chrono::steady_clock;

// The deadline of a wait, or nothing when now + wait cannot be represented (no limit).
std::optional<Clock::time_point> deadline_after(MessageBuffer::Duration wait) {
    const auto now = Clock::now();
    // The wait is compared with the time left on the clock instead of being added first, because
    // adding no_limit to now would overflow.
    const auto room = std::chrono::duration_cast<MessageBuffer::Duration>(
        Clock::time_point::max() - now);
    if (wait >= room) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace

std::string_view message_buffer_error_text(MessageBufferError error) {
    switch (error) {
        case MessageBufferError::Full: return "Message buffer full";
        case MessageBufferError::Corrupted: return "Message buffer corrupted";
        case MessageBufferError::OutputTooSmall: return "Output buffer too small for message";
        case MessageBufferError::Disconnected: return "Client disconnected";
        case MessageBufferError::Lost: return "Messages lost before reaching the buffer";
    }
    return "Unknown message buffer error";
}

ost::Result<std::shared_ptr<MessageBuffer>> MessageBuffer::create(std::uint32_t capacity,
                                                                  BufferDirection direction) {
    // The whole ring is reserved here so that pushes and pops never allocate. Its bytes are
    // left uninitialised: they are written before they are read.
    std::unique_ptr<std::uint8_t[]> storage(new (std::nothrow) std::uint8_t[capacity]);
    if (!storage) {
        return ost::fail(buffer_allocation_failed_code,
                         fmt::format("Failed to allocate message buffer of {} bytes", capacity));
    }
    try {
        // The constructor is private, so std::make_shared cannot reach it. The allocations made
        // here can throw, and the handler turns that into the same failure as a refused ring.
        return std::shared_ptr<MessageBuffer>(
            new MessageBuffer(std::move(storage), capacity, direction));
    } catch (const std::bad_alloc&) {
        return ost::fail(buffer_allocation_failed_code,
                         fmt::format("Failed to allocate message buffer of {} bytes", capacity));
    }
}

MessageBuffer::MessageBuffer(std::unique_ptr<std::uint8_t[]> storage, std::uint32_t capacity,
                             BufferDirection direction)
    : storage_(std::move(storage)), capacity_(capacity), direction_(direction) {}

// The modulo needs a capacity above zero. A ring of capacity 0 refuses every record and mark
// before it gets here, as each needs at least the two prefix bytes.
std::uint8_t MessageBuffer::byte_at(std::size_t offset) const {
    return storage_[(head_ + offset) % capacity_];
}

// Does not check for room: the caller has done so, otherwise the oldest byte would be overwritten.
void MessageBuffer::append(std::uint8_t byte) {
    storage_[(head_ + used_) % capacity_] = byte;
    ++used_;
}

void MessageBuffer::copy_out(std::size_t offset, std::span<std::uint8_t> output) const {
    // At most two straight runs: up to the end of the storage, then from its start.
    const std::size_t start = (head_ + offset) % capacity_;
    // With capacity 10, head 7, offset 2 and 4 bytes wanted, the start is 9: one byte comes from
    // the end and three from the beginning.
    const std::size_t first = std::min(output.size(), capacity_ - start);
    std::copy_n(storage_.get() + start, first, output.data());
    std::copy_n(storage_.get(), output.size() - first, output.data() + first);
}

void MessageBuffer::drop_front(std::size_t count) {
    head_ = (head_ + count) % capacity_;
    used_ -= count;
}

void MessageBuffer::drop_all() {
    // Loss marks go with the records around them: the report of this drop covers them.
    head_ = 0;
    used_ = 0;
}

// The flags count as news too, so that a reader wakes to report a failure even when the ring holds
// nothing.
bool MessageBuffer::has_news() const { return used_ != 0 || overflow_ || corrupted_ || disconnected_; }

// A receive record of 0xFFFF bytes would have the same prefix as a loss mark, so the limit there
// is 65534.
std::size_t MessageBuffer::longest_record() const {
    return direction_ == BufferDirection::Receive ? loss_mark - 1 : max_record_size;
}

// The prefix counts against the capacity: a ring of 8 bytes holds a record of 6 at most.
bool MessageBuffer::ever_holds(std::size_t size) const {
    return size <= longest_record() && size + prefix_size <= capacity_;
}

bool MessageBuffer::store(std::span<const std::uint8_t> record) {
    const std::size_t needed = record.size() + prefix_size;
    // used_ never exceeds capacity_, so the subtraction cannot wrap. Both tests come before the
    // first write, so a refused record leaves no partial entry behind.
    if (record.size() > longest_record() || needed > capacity_ - used_) {
        // Only the new record is dropped. A receive buffer remembers the loss for its
        // reader; a transmit buffer's caller learns it from this answer.
        if (direction_ == BufferDirection::Receive) overflow_ = true;
        logging::warn(target, "Message buffer overflow - dropping message ({} bytes, buffer {}/{})",
                      record.size(), used_, capacity_);
        return false;
    }
    // Straight copies into the ring, split where the storage wraps.
    append(static_cast<std::uint8_t>(record.size() >> 8));
    append(static_cast<std::uint8_t>(record.size() & 0xFF));
    // Taken after the prefix is in. With capacity 16, head 12 and an empty ring, the prefix fills
    // 12 and 13, so a record of 5 puts two bytes at 14 and three at 0.
    const std::size_t tail = (head_ + used_) % capacity_;
    const std::size_t first = std::min(record.size(), capacity_ - tail);
    std::copy_n(record.data(), first, storage_.get() + tail);
    std::copy_n(record.data() + first, record.size() - first, storage_.get());
    used_ += record.size();
    return true;
}

ost::Result<void, MessageBufferError> MessageBuffer::push(std::span<const std::uint8_t> record) {
    {
        std::lock_guard guard(lock_);
        if (!store(record)) return ost::fail(MessageBufferError::Full);
    }
    // Notified after the lock is released, so the woken reader does not run straight into it.
    data_ready_.notify_one();
    return {};
}

// The lengths, loss entries aside, must not add up to more than `records` holds: subspan does not
// check its range.
std::size_t MessageBuffer::push_batch(std::span<const std::uint8_t> records, std::span<const std::uint16_t> lengths) {
    std::size_t stored = 0;
    std::size_t losses = 0;
    {
        std::lock_guard guard(lock_);
        std::size_t offset = 0;
        for (const std::uint16_t length : lengths) {
            // A loss has no bytes in `records`, so the offset stays where it is.
            if (length == loss_entry) {
                store_loss();
                ++losses;
                continue;
            }
            if (store(records.subspan(offset, length))) ++stored;
            // Advanced for a refused record too, or the next one would be cut from the wrong
            // place. A shorter record may still fit after a longer one was refused.
            offset += length;
        }
    }
    // One entry can serve one reader; with several, more than one reader may find something to
    // take.
    if (stored + losses == 1) {
        data_ready_.notify_one();
    } else if (stored + losses > 1) {
        data_ready_.notify_all();
    }
    return stored;
}

// Called with the lock held and returns with it held; the lock is free just while the thread
// sleeps. News is looked for first, so a stored record is taken even when a wake-up is pending or
// the wait is zero.
bool MessageBuffer::wait_for_news(std::unique_lock<platform::Mutex>& guard, Duration wait) {
    if (has_news()) return true;
    if (wait <= Duration::zero()) return false;
    // One flag stands for any number of early wake-ups, so they end a single wait together. A call
    // that does not wait leaves it set.
    if (wake_pending_) {
        // A wake-up was given while no reader waited: this reader takes it now.
        wake_pending_ = false;
        return false;
    }
    const auto deadline = deadline_after(wait);
    // Remembered under the lock, so each reader already waiting sees the number change, while one
    // that starts later is not ended by an old wake-up.
    const std::uint64_t generation = wake_generation_;
    const auto ready = [&] { return has_news() || wake_generation_ != generation; };
    // Changed under the lock, as wake_readers uses it to choose between waking sleepers and
    // leaving a pending wake-up.
    ++waiting_readers_;
    bool woke = true;
    if (deadline) {
        woke = data_ready_.wait_until(guard, *deadline, ready);
    } else {
        data_ready_.wait(guard, ready);
    }
    --waiting_readers_;
    // Timed out, or woken by wake_readers with nothing to take.
    return woke && has_news();
}

bool MessageBuffer::wait_for_record(Duration wait) {
    std::unique_lock guard(lock_);
    return wait_for_news(guard, wait);
}

bool MessageBuffer::empty() const {
    std::lock_guard guard(lock_);
    return used_ == 0;
}

std::vector<std::size_t> MessageBuffer::record_sizes() const {
    std::vector<std::size_t> sizes;
    std::lock_guard guard(lock_);
    for (std::size_t offset = 0; offset + prefix_size <= used_;) {
        const std::size_t length = (std::size_t{byte_at(offset)} << 8) | byte_at(offset + 1);
        offset += prefix_size;
        // A mark is just its prefix; adding its value as a length would jump far past the records
        // behind it.
        if (direction_ == BufferDirection::Receive && length == loss_mark) continue;
        sizes.push_back(length);
        offset += length;
    }
    return sizes;
}

ost::Result<std::size_t, MessageBufferError> MessageBuffer::pop(std::span<std::uint8_t> output,
                                                                Duration wait) {
    std::unique_lock guard(lock_);
    if (!wait_for_news(guard, wait)) return std::size_t{0};

    // Tested before the ring, so records still queued at the disconnect are not handed out.
    if (disconnected_) return ost::fail(MessageBufferError::Disconnected);

    if (overflow_ || corrupted_) {
        // One error covers everything lost: the records still stored go as well, both flags are
        // cleared, and Corrupted wins when both are set.
        const auto error = corrupted_ ? MessageBufferError::Corrupted : MessageBufferError::Full;
        drop_all();
        overflow_ = false;
        corrupted_ = false;
        logging::error(target, "{}", message_buffer_error_text(error));
        guard.unlock();
        emptied_.notify_all();
        return ost::fail(error);
    }

    // Entries are added whole, so a remainder shorter than a prefix means the bookkeeping is
    // broken. No later boundary can be found then, and everything is dropped.
    if (used_ < prefix_size) {
        corrupted_ = true;
        drop_all();
        logging::error(target, "Message buffer corruption detected: incomplete length prefix");
        guard.unlock();
        emptied_.notify_all();
        return ost::fail(MessageBufferError::Corrupted);
    }
    const std::size_t length = (std::size_t{byte_at(0)} << 8) | byte_at(1);
    // Has to come before the body check, which would take the mark for a record of 65535 bytes and
    // report corruption.
    if (length == loss_mark && direction_ == BufferDirection::Receive) {
        drop_front(prefix_size);
        const bool now_empty = used_ == 0;
        guard.unlock();
        if (now_empty) emptied_.notify_all();
        return ost::fail(MessageBufferError::Lost);
    }
    if (used_ < length + prefix_size) {
        corrupted_ = true;
        drop_all();
        logging::error(target, "Message buffer corruption detected: incomplete message body");
        guard.unlock();
        emptied_.notify_all();
        return ost::fail(MessageBufferError::Corrupted);
    }
    // Nothing has been removed yet, so the caller can try again with a larger buffer and get the
    // same record.
    if (length > output.size()) return ost::fail(MessageBufferError::OutputTooSmall);

    copy_out(prefix_size, output.first(length));
    drop_front(length + prefix_size);
    // Noted under the lock, since another thread may push as soon as it is released.
    const bool now_empty = used_ == 0;
    guard.unlock();
    if (now_empty) emptied_.notify_all();
    return length;
}

// Empty means that a reader has taken the last record, not that it has finished with it.
bool MessageBuffer::wait_until_empty(Duration timeout) {
    std::unique_lock guard(lock_);
    if (used_ == 0) return true;
    if (timeout <= Duration::zero()) return false;
    const auto empty = [&] { return used_ == 0; };
    if (const auto deadline = deadline_after(timeout)) {
        return emptied_.wait_until(guard, *deadline, empty);
    }
    emptied_.wait(guard, empty);
    return true;
}

bool MessageBuffer::is_corrupted() const {
    std::lock_guard guard(lock_);
    return corrupted_;
}

// Once the flag is taken, the next pop no longer empties the ring for that overflow but hands out
// the stored records.
bool MessageBuffer::take_overflow() {
    std::lock_guard guard(lock_);
    const bool overflow = overflow_;
    overflow_ = false;
    return overflow;
}

void MessageBuffer::mark_disconnected() {
    {
        // Set under the lock: otherwise a reader between its check and its sleep could miss both
        // the flag and the notification.
        std::lock_guard guard(lock_);
        disconnected_ = true;
    }
    data_ready_.notify_all();
}

void MessageBuffer::store_loss() {
    if (direction_ != BufferDirection::Receive) return;
    // Takes two bytes of ring space like any prefix, so several losses in a row leave several
    // marks, each answered by its own pop.
    if (capacity_ - used_ >= prefix_size) {
        append(static_cast<std::uint8_t>(loss_mark >> 8));
        append(static_cast<std::uint8_t>(loss_mark & 0xFF));
        return;
    }
    // No room to say where: the reader learns it as the overflow that the next record
    // would have made anyway.
    overflow_ = true;
    logging::warn(target, "Message buffer overflow - no room to note lost messages (buffer {}/{})", used_, capacity_);
}

void MessageBuffer::note_loss() {
    // The direction never changes after construction, so it is read without the lock.
    if (direction_ != BufferDirection::Receive) return;
    {
        std::lock_guard guard(lock_);
        store_loss();
    }
    data_ready_.notify_one();
}

void MessageBuffer::clear() {
    {
        std::lock_guard guard(lock_);
        drop_all();
        overflow_ = false;
        corrupted_ = false;
    }
    emptied_.notify_all();
}

// Exactly one of two things happens under the lock: the flag is left for a future reader, or the
// generation moves on for those asleep. Doing both would end a later wait for no reason.
void MessageBuffer::wake_readers() {
    {
        std::lock_guard guard(lock_);
        if (waiting_readers_ == 0) {
            wake_pending_ = true;
            return;
        }
        ++wake_generation_;
    }
    data_ready_.notify_all();
}

}  // namespace ostrel32
