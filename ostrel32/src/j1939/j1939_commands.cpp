// The RP1210_SendCommand commands of a J1939 client: filters, echo, address claims
// (protect and release), the broadcast list, the filter type, the transport protocol's
// inter-packet time, exclusive use, flushing the buffers, the connection speed and the
// bit-rate change.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "connect/client_support.hpp"
#include "exports/result_codes.hpp"
#include "j1939/j1939_baud_change.hpp"
#include "j1939/j1939_client.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view log_target = "ostrel32::j1939_client";
constexpr std::size_t speed_buffer_min = 17;
// Byte 0 is the address, bytes 1 to 8 the NAME with its least significant byte first, and byte 9
// chooses waiting: 0 waits for the claim's outcome, any other value returns once the claim has
// started.
constexpr std::size_t protect_data_size = 10;
// The claim machine reports Claimed 250 ms after an undisputed claim.
constexpr auto claim_outcome_limit = std::chrono::milliseconds(1250);

enum Command : std::int32_t {
    command_j1939_filters = 4,
    command_echo = 16,
    command_protect_address = 19,
    command_broadcast_list = 22,
    command_filter_type = 25,
    command_interpacket_time = 27,
    command_exclusive = 29,
    command_release_address = 31,
    command_j1939_baud = 37,
    command_flush_buffers = 39,
    command_connection_speed = 45,
};

auto refused() { return ost::fail(code::invalid_command, "Invalid command data"); }
ost::Result<std::uint16_t> done() { return std::uint16_t{0}; }

}  // namespace

// Runs one command and answers 0 or the failure's code. `data` is input and, for the connection
// speed, also the place the answer is written to. A number outside the list changes nothing.
ost::Result<std::uint16_t> J1939Client::send_command(std::int32_t number, std::span<std::uint8_t> data) {
    J1939RxContext& rx = *shared_->rx;
    switch (number) {
        case command_j1939_filters: {
            std::lock_guard guard(rx.filters_lock);
            if (!parse_j1939_filters(rx.filters, data)) return refused();
            return done();
        }
        case command_echo: return echo_command(data);
        case command_protect_address: return protect_address(data);
        case command_broadcast_list: return broadcast_command(data);
        case command_filter_type: {
            if (data.size() != 1 || data[0] > 1) return refused();
            std::lock_guard guard(rx.filters_lock);
            // 0 lets matching messages through, 1 drops them. Just the direction is set here:
            // entries and mode stay as they are, so it affects what passes only while the mode is
            // UseFilters.
            rx.filters.inclusive = data[0] == 0;
            return done();
        }
        case command_interpacket_time: return interpacket_time(data);
        case command_exclusive: {
            auto granted = request_exclusive_use(shared_->client_id, *shared_->hw_status, shared_->device_key,
                                                 protocol_j1939, device());
            if (!granted) return ost::fail(std::move(granted).error());
            return done();
        }
        case command_release_address: return release_address(data);
        case command_j1939_baud: return set_baud(data);
        case command_flush_buffers:
            shared_->tx_buffer->clear();
            rx.rx_buffer->clear();
            return done();
        case command_connection_speed: return connection_speed(data);
        default: return ost::fail(code::command_not_supported, "Command not supported");
    }
}

ost::Result<std::uint16_t> J1939Client::echo_command(std::span<const std::uint8_t> data) {
    if (data.size() != 1 || data[0] > 1) return refused();
    // Set ahead of the clearing: records queued so far have the old layout, with or without the
    // echo byte, and an application reading them by the new setting would misread what follows the
    // time stamp. If the buffers were cleared first, more old-layout records could arrive before
    // the switch.
    shared_->rx->echo.store(data[0] == 1);
    shared_->tx_buffer->clear();
    shared_->rx->rx_buffer->clear();
    return done();
}

ost::Result<std::uint16_t> J1939Client::broadcast_command(std::span<std::uint8_t> data) {
    {
        std::lock_guard guard(shared_->broadcasts_lock);
        if (auto handled = shared_->broadcasts.handle_command(data, platform::monotonic_now()); !handled)
            return ost::fail(std::move(handled).error());
    }
    // A new broadcast is due at once: the transmit thread stops waiting for a record.
    shared_->tx_buffer->wake_readers();
    return done();
}

// Starts a claim on the channel and, if asked, waits for the receive thread to note in `claims`
// how it ended. With a nonzero byte 9, a result of 0 means just that the claim has begun.
ost::Result<std::uint16_t> J1939Client::protect_address(std::span<const std::uint8_t> data) {
    if (data.size() != protect_data_size) return refused();
    const std::uint8_t address = data[0];
    std::uint64_t name = 0;
    // Runs from byte 8 down to byte 1, so byte 1 ends up lowest: 01 00 00 00 00 00 00 80 becomes
    // 0x8000000000000001.
    for (int i = 8; i >= 1; --i) name = (name << 8) | data[static_cast<std::size_t>(i)];
    {
        std::lock_guard guard(shared_->channel_lock);
        if (!shared_->channel) return ost::fail(code::bus_off, "No channel");
        if (auto started = shared_->channel->claim_address(address, name); !started) {
            logging::error(log_target, "Failed to initiate J1939 address claim for {:02X}: {}", address,
                           started.error().message);
            return ost::fail(code::address_claim_failed, "Address claim refused");
        }
    }
    if (data[9] != 0) return done();

    // The receive thread records the outcome; the channel's lock is not held meanwhile.
    J1939RxContext& rx = *shared_->rx;
    std::unique_lock guard(rx.claims_lock);
    // Needs `claims_lock` held, and its pointer must not outlive the lock: adding or erasing
    // entries can move them.
    const auto entry = [&]() -> const ClientClaim* {
        for (const ClientClaim& c : rx.claims)
            if (c.address == address) return &c;
        return nullptr;
    };
    // Ends on either outcome, since the test asks for an entry and not for a success; a null entry
    // afterwards means the limit passed.
    rx.claims_changed.wait_for(guard, claim_outcome_limit, [&] { return entry() != nullptr; });
    const ClientClaim* outcome = entry();
    if (outcome == nullptr) {
        logging::error(log_target, "J1939 address claim failed for {:02X}", address);
        return ost::fail(code::address_claim_failed, "No claim outcome in time");
    }
    if (!outcome->claimed) {
        logging::error(log_target, "J1939 address claim lost/denied for {:02X}", address);
        return ost::fail(code::address_lost, "Address lost to another node");
    }
    return done();
}

ost::Result<std::uint16_t> J1939Client::release_address(std::span<const std::uint8_t> data) {
    if (data.size() != 1) return refused();
    const std::uint8_t address = data[0];
    // Taken before `claims_lock` and still held with it below; code that needs both has to keep
    // this order or risk a deadlock.
    std::lock_guard guard(shared_->channel_lock);
    if (!shared_->channel) return ost::fail(code::bus_off, "No channel");
    if (auto released = shared_->channel->remove_address_claim(address); !released) {
        logging::error(log_target, "Failed to release J1939 address claim for {:02X}: {}", address,
                       released.error().message);
        return ost::fail(code::address_release_failed, "Address release failed");
    }
    J1939RxContext& rx = *shared_->rx;
    std::lock_guard claims_guard(rx.claims_lock);
    // With the entry left in, a later protect_address for the same address would find this old
    // outcome and not wait for the new one.
    std::erase_if(rx.claims, [&](const ClientClaim& c) { return c.address == address; });
    return done();
}

ost::Result<std::uint16_t> J1939Client::interpacket_time(std::span<const std::uint8_t> data) {
    if (data.size() != 4) return refused();
    // Least significant byte first: E8 03 00 00 is 1000 ms. If the channel refuses the value, the
    // caller gets the same answer as for data of a wrong length.
    const std::uint32_t ms = std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
                             (std::uint32_t{data[3]} << 24);
    std::lock_guard guard(shared_->channel_lock);
    if (!shared_->channel) return ost::fail(code::bus_off, "No channel");
    if (auto set = shared_->channel->set_option(ostj1939lib::J1939_OPTION_TP_INTERPACKET_TIME, ms); !set) {
        logging::error(log_target, "Failed to set J1939 inter-packet time to {} ms: {}", ms, set.error().message);
        return refused();
    }
    return done();
}

ost::Result<std::uint16_t> J1939Client::connection_speed(std::span<std::uint8_t> data) {
    if (data.size() < speed_buffer_min) return refused();
    if (shared_->device_lost.load()) return ost::fail(code::hardware_not_responding, "Device lost");
    std::uint32_t speed = 0;
    const auto dev = device();
    // Asked before the device is read, so a rate still being detected or changed is not reported.
    // Neither this case nor a missing device is a failure: the answer is written with speed 0.
    if (shared_->timing_change_running.load()) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: Autobaud in progress");
    } else if (!dev) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: The CanDevice is not available");
    } else {
        speed = device_connection_speed(*dev, log_target);
    }
    write_connection_speed(data, speed);
    return done();
}

ost::Result<std::uint16_t> J1939Client::set_baud(std::span<const std::uint8_t> data) {
    const bool ready = !shared_->timing_change_running.load() && connected_;
    // Unlike the CAN client, a request for the rate already in use writes no record here.
    auto request = check_baud_command(data, ready, *shared_->hw_status, shared_->device_key, protocol_j1939,
                                      device(), log_target, false);
    if (!request) return ost::fail(std::move(request).error());
    // An empty request is a success with nothing to change, unlike the error handled above.
    if (!*request) {
        // The rate in use is wanted now: a change still waiting for its message is off.
        pending_baud_.reset();
        return done();
    }
    if ((*request)->after_next_message) {
        pending_baud_ = (*request)->bit_rate;  // replaces an earlier pending rate
        return done();
    }
    if (auto changed = change_baud((*request)->bit_rate); !changed) return ost::fail(std::move(changed).error());
    return done();
}

// Changes the rate on the caller's thread. The channel is out of its holder during the change and
// the claims after it, but `channel_lock` is held just for the two moves, so other calls find an
// empty holder at once instead of blocking until the device is back.
ost::Status J1939Client::change_baud(std::uint32_t bit_rate) {
    const auto dev = device();
    if (!dev) return ost::fail(code::hardware_not_responding, "No device");
    // Sends and reads answer 151 and the transmit thread waits while the channel is away.
    std::unique_ptr<ostj1939lib::J1939Channel> channel;
    {
        std::lock_guard guard(shared_->channel_lock);
        channel = std::move(shared_->channel);
    }
    // Noted before the rate changes, so the wait further on knows which addresses to expect.
    const std::vector<ClientClaim> held = held_claims(*shared_->rx);
    auto changed = change_baud_now(shared_->client_id, *dev, bit_rate, j1939_baud_naming);
    if (changed) shared_->device_lost.store(false);
    // Back on the bus, at the new rate or the restored old one: the client's addresses
    // are announced there before its next message.
    if (channel && (changed || changed.error().code == j1939_baud_naming.restored_code)) {
        channel->claim_again();
        // The channel is not back in its holder yet; put back sooner, it would let the transmit
        // thread send from an address whose claim is still open.
        wait_for_claims_again(*shared_->rx, held);
    }
    {
        std::lock_guard guard(shared_->channel_lock);
        // Reached after a failed change too; otherwise later commands that need the channel would
        // keep answering that there is none.
        shared_->channel = std::move(channel);
    }
    return changed;
}

}  // namespace ostrel32
