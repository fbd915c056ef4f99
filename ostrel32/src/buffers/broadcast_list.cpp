/*
 * Keeps a client's periodic messages and answers the commands that edit them. A command arrives in
 * a byte buffer whose first byte selects the operation, and the answer is written back into the
 * same buffer. The transmit side calls take_due, which copies out what is due, reschedules it and
 * tells when to come back. Both work on the same entries without locking, so the caller has to
 * hold its lock around each call.
 */
#include "buffers/broadcast_list.hpp"

#include <algorithm>
#include <cstring>

#include "exports/result_codes.hpp"

namespace ostrel32 {
namespace {

enum SubCommand : std::uint8_t { add = 1, read = 2, clear = 3, remove = 4, count = 5 };

constexpr std::size_t header_size = 6;
constexpr std::uint8_t list_full = 255;
constexpr std::uint8_t position_empty = 1;
constexpr std::uint8_t done = 0;

auto refused() { return ost::fail(code::invalid_command, "Invalid broadcast list command"); }

// Low byte first: F4 01 reads as 0x01F4, 500. The index is not checked, so callers compare the
// buffer size first.
std::uint16_t get_u16(std::span<const std::uint8_t> buffer, std::size_t at) {
    return static_cast<std::uint16_t>(buffer[at] | (buffer[at + 1] << 8));
}

void put_u16(std::span<std::uint8_t> buffer, std::size_t at, std::uint16_t value) {
    buffer[at] = static_cast<std::uint8_t>(value & 0xFF);
    buffer[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

ost::Status BroadcastList::handle_command(std::span<std::uint8_t> buffer, Instant now) {
    if (buffer.empty()) return refused();
    switch (buffer[0]) {
        case add: {
            if (buffer.size() < header_size) return refused();
            const std::size_t length = get_u16(buffer, 4);
            if (buffer.size() < header_size + length) return refused();
            // A full list answers twice: 255 in byte 1 and a failure as the result.
            if (entries_.size() >= max_entries) {
                buffer[1] = list_full;
                return refused();
            }
            const auto message = buffer.subspan(header_size, length);
            const std::chrono::milliseconds interval(get_u16(buffer, 2));
            // Asked before anything is stored, so a refusal leaves both the list and byte 1
            // untouched.
            if (sendable_) {
                if (auto sendable = sendable_(message, interval); !sendable) return sendable;
            }
            // Due from `now` on, so the next take_due sends it without first waiting for an
            // interval.
            entries_.push_back(Entry{interval, now, std::vector<std::uint8_t>(message.begin(), message.end())});
            // This index is a position, not a lasting handle: it shifts when an earlier entry is
            // removed.
            buffer[1] = static_cast<std::uint8_t>(entries_.size() - 1);
            return {};
        }
        case read: {
            if (buffer.size() < 3) return refused();
            const std::size_t position = buffer[2];
            if (position >= entries_.size()) {
                buffer[1] = position_empty;
                return {};
            }
            const Entry& entry = entries_[position];
            // The answer needs room for the header and the whole message, 14 bytes for a message
            // of 8. Checked before the first write, so a refused read changes nothing.
            if (buffer.size() < header_size + entry.message.size()) return refused();
            const auto interval = std::min<std::chrono::milliseconds::rep>(entry.interval.count(), 0xFFFF);
            put_u16(buffer, 2, static_cast<std::uint16_t>(interval));
            put_u16(buffer, 4, static_cast<std::uint16_t>(entry.message.size()));
            std::copy(entry.message.begin(), entry.message.end(), buffer.begin() + header_size);
            buffer[1] = done;
            return {};
        }
        case clear: {
            if (buffer.size() < 2) return refused();
            // Read before the clear, since the answer is the number of entries removed.
            buffer[1] = static_cast<std::uint8_t>(entries_.size() & 0xFF);
            entries_.clear();
            return {};
        }
        case remove: {
            if (buffer.size() < 3) return refused();
            const std::size_t position = buffer[2];
            if (position >= entries_.size()) {
                buffer[1] = position_empty;
                return {};
            }
            // Later entries move down: after deleting position 1 of three, the former position 2
            // is read and deleted as 1.
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
            buffer[1] = done;
            return {};
        }
        case count: {
            if (buffer.size() < 2) return refused();
            buffer[1] = static_cast<std::uint8_t>(entries_.size());
            return {};
        }
        default:
            return refused();
    }
}

BroadcastList::Due BroadcastList::take_due(Instant now) {
    Due due;
    for (Entry& entry : entries_) {
        if (entry.next_due <= now) {
            due.messages.push_back(entry.message);
            // Counting from the planned time rather than from `now` keeps small delays from adding
            // up: due at 200 ms and taken at 205, an entry with a 100 ms interval is next due at
            // 300.
            entry.next_due += entry.interval;
            // A caller that is more than an interval late starts afresh: due at 0 and taken at 250
            // ms, the same entry would still be overdue at 100, so it moves to 350.
            if (entry.next_due <= now) entry.next_due = now + entry.interval;
        }
        if (!due.next_due || entry.next_due < *due.next_due) due.next_due = entry.next_due;
    }
    return due;
}

}  // namespace ostrel32
