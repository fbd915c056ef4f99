#pragma once
// The transport protocol of one J1939 channel: messages of 9 to 1785 bytes in packets
// of 7 bytes, connection mode (RTS/CTS) to one destination and broadcast (BAM) to all.
// Every operation runs with the channel's transport-protocol lock held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/j1939_types.hpp"
#include "ostj1939lib/shared_data_manager.hpp"

namespace ostj1939lib {

class TpManager {
public:
    // Own store: bus key 0, channel handle 0, no session-owner slots.
    TpManager();
    // With the shared table's session-owner slots.
    TpManager(std::shared_ptr<SharedDataManager> shared, std::uint32_t bus_key, std::int32_t channel_handle);
    TpManager(const TpManager&) = delete;
    TpManager& operator=(const TpManager&) = delete;
    ~TpManager();

    // Installed by the channel when it opens; close_all removes them.
    void set_senders(CommandSender tx_sender, EventSender event_sender);

    J1939Status set_option(std::uint32_t option, std::uint32_t value);
    J1939Result<std::uint32_t> get_option(std::uint32_t option) const;

    J1939Status send(J1939Message message, std::optional<std::uint32_t> tx_tag);
    // Starts the queued messages whose (source, destination) pair is free.
    void poll();
    // A received TP.CM or TP.DT frame.
    void handle_frame(const J1939Message& message);
    // The driver's acknowledgement of a frame written with tag 0 (no data).
    void on_tx_ack(const J1939Message& message);
    // Ends expired sessions; returns the earliest deadline left.
    std::optional<Instant> handle_timeouts();
    // The frames still to be written for the messages queued for a send session or in
    // one: announcements and packets, with the last answer of each; 0 when none is.
    std::size_t frames_to_send() const;
    // Ends every session without events, frees its owner slots, drops both senders and
    // forgets the claimed addresses (the channel releases its claims when it closes).
    void close_all();

    // The channel's addresses in state Claimed, kept by the transmit thread.
    void set_claimed(std::uint8_t address, bool protector);
    void remove_claimed(std::uint8_t address);

    // Frees this channel's session-owner slot for (source, destination) in the shared
    // table; nothing with the own store.
    void release_owner_slot(std::uint8_t source, std::uint8_t destination);

    // The clock of deadlines and not-before instants; monotonic_now unless replaced (tests).
    void set_clock(std::function<Instant()> clock);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostj1939lib
