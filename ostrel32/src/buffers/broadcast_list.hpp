#pragma once
// The periodic messages of one RP1210 client: up to 16 send records, each repeated at its
// own interval by the client's transmit thread until it is removed.
//
// The list is plain data: the caller passes the monotonic time, and the owner's lock
// guards it (the application's command and the transmit thread both use it).
//
// Command buffer (multi-byte numbers least significant byte first):
//   byte 0     sub-command: 1 add, 2 read, 3 clear, 4 delete, 5 count
//   byte 1     answer: index of a new entry (255 when the list is full), 0 read/removed or
//              1 empty position, or a number of entries
//   bytes 2-3  interval in ms (add, read answer); byte 2 alone is the position (read, delete)
//   bytes 4-5  message length (add, read answer)
//   bytes 6-   the message (add, read answer)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace ostrel32 {

class BroadcastList {
public:
    // Monotonic time since an arbitrary start, as platform::monotonic_now gives it.
    using Instant = std::chrono::nanoseconds;
    static constexpr std::size_t max_entries = 16;
    // Whether the owner's transmit thread could send a message repeated at `interval`: a
    // failure carries the code the add answers.
    using Sendable =
        std::function<ost::Status(std::span<const std::uint8_t> message, std::chrono::milliseconds interval)>;

    // A list whose add refuses, with the failure `sendable` gives, every entry that could
    // never be sent as asked, so that no entry is taken out again and again only to be
    // dropped. Without it, every entry is taken.
    explicit BroadcastList(Sendable sendable = nullptr) : sendable_(std::move(sendable)) {}

    struct Entry {
        std::chrono::milliseconds interval{0};
        Instant next_due{0};
        std::vector<std::uint8_t> message;  // the send record as given
    };

    struct Due {
        std::vector<std::vector<std::uint8_t>> messages;  // copies, in list order
        std::optional<Instant> next_due;                  // earliest of all entries; none when empty
    };

    // Carries out one broadcast-list command read from `buffer` and writes its answer
    // into it. Refusals answer 144 (or the failure `sendable` gives) and leave the list as
    // it was.
    ost::Status handle_command(std::span<std::uint8_t> buffer, Instant now);

    // The messages due at `now`, each entry moved on by its interval; a repetition missed
    // by a late caller is not made up for (each entry is taken at most once per call).
    Due take_due(Instant now);

    std::size_t size() const { return entries_.size(); }

private:
    Sendable sendable_;
    std::vector<Entry> entries_;  // in the order of addition
};

}  // namespace ostrel32
