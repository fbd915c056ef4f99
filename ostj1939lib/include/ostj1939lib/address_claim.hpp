#pragma once
// Claims, defends, answers for and releases the source addresses of one J1939 channel.
// The manager only produces messages and timer requests; the channel sends them and
// runs the timer. Every operation runs with the channel's address-claim lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ostj1939lib/event_queue.hpp"
#include "ostj1939lib/j1939_types.hpp"
#include "ostj1939lib/shared_data_manager.hpp"

namespace ostj1939lib {

// Pseudo-random claim delay, 0..153 ms: FNV-1a over the NAME (least significant byte
// first) and the address, modulo 154.
std::uint32_t claim_delay_ms(std::uint64_t name, std::uint8_t address);
// Address Claimed (source = address) and Cannot Claim (source 254): priority 6,
// PGN 0xEE00, destination 255, the NAME in 8 bytes, least significant first.
J1939Message address_claimed_message(std::uint8_t address, std::uint64_t name);
J1939Message cannot_claim_message(std::uint64_t name);

class AddressClaimManager {
public:
    // Claims kept in the channel's own list (bus key 0); the handle only names the
    // channel in log records.
    AddressClaimManager();
    explicit AddressClaimManager(std::int32_t channel_handle);
    // Claims kept in the shared table, tagged with the bus key and the channel handle.
    AddressClaimManager(std::shared_ptr<SharedDataManager> shared, std::uint32_t bus_key, std::int32_t channel_handle);
    AddressClaimManager(const AddressClaimManager&) = delete;
    AddressClaimManager& operator=(const AddressClaimManager&) = delete;
    // Releases every claim still held (remove_leftovers).
    ~AddressClaimManager();

    // The transmit thread's queue while the channel is open; nothing while closed.
    void set_sender(std::optional<CommandSender> sender);
    // The clock that claims, timers and answer delays read; the system-wide monotonic
    // clock unless replaced (tests drive time with their own).
    void set_clock(std::function<Instant()> clock);

    // The Address Claimed message to send at once when this claim is the protector.
    J1939Result<std::optional<J1939Message>> start_claim(std::uint8_t address, std::uint64_t name);
    std::optional<TxCommand> handle_address_claimed(const J1939Message& message, bool local);
    std::vector<TxCommand> handle_request(const J1939Message& request);
    // The earliest pending deadline of this channel's claims.
    std::optional<Instant> on_timer();
    // After the channel's device came back onto the bus (a new bit rate, a reopened
    // channel): every address this channel holds or claims, except those lost, is claimed
    // again, with Address Claimed from its protector and a new 250 ms wait, after which
    // it is reported Claimed once more. Everything goes to the transmit thread.
    void claim_again();
    J1939Result<std::optional<TxCommand>> release(std::uint8_t address);
    // Whether this channel answers for `address` in the shared table (holds it Claimed
    // as its protector), once holders whose process has ended have handed their part on.
    // Asked before a transport-protocol session to the address starts, since no event
    // tells of a protector that ended. Always false with the own list, whose claims the
    // transport protocol learns from the transmit thread.
    bool protects_shared(std::uint8_t address);
    // Addresses held in state Claimed, or in any state when `all` is set.
    std::vector<std::uint8_t> channel_addresses(bool all) const;
    void remove_leftovers();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostj1939lib
