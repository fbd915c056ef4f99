// The RP1210_SendCommand commands of a CAN client: filters, echo, the broadcast list, the
// filter type, exclusive use, flushing the buffers, the connection speed and the bit-rate
// change.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "can/can_baud_change.hpp"
#include "can/can_client.hpp"
#include "connect/client_support.hpp"
#include "exports/result_codes.hpp"
#include "ostbus/state_machine/event_waiter.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace ostrel32 {
namespace {

using ostbus::CanMsgFlags;

constexpr std::string_view log_target = "ostrel32::can_client";
constexpr std::uint32_t protocol_can = 0;
// A caller's buffer of 16 bytes or fewer is refused before the device is asked for its speed.
constexpr std::size_t speed_buffer_min = 17;

// Unscoped and as wide as the command number, so the enumerators work directly as case labels for
// the plain integer in send_command.
enum Command : std::int32_t {
    command_can_filters = 5,
    command_echo = 16,
    command_broadcast_list = 21,
    command_filter_type = 26,
    command_exclusive = 29,
    command_flush_buffers = 39,
    command_connection_speed = 45,
    command_set_can_baud = 47,
};

// Answer to a data block of the wrong size or content. Callers return it with their state
// unchanged, so a refused command has no partial effect.
auto refused() { return ost::fail(code::invalid_command, "Invalid command data"); }

}  // namespace

// Each successful command answers 0; the connection speed travels back through `data` itself,
// which is why the span is writable.
ost::Result<std::uint16_t> CanClient::send_command(std::int32_t number, std::span<std::uint8_t> data) {
    switch (number) {
        case command_can_filters: {
            // Held over the whole parse, so anyone reading the filters under this lock sees either
            // the old list or the complete new one.
            std::lock_guard guard(shared_->filters_lock);
            if (!parse_can_filters(shared_->filters, data)) return refused();
            return std::uint16_t{0};
        }
        case command_echo: {
            // The size test comes first, so data[0] is not read from an empty block.
            if (data.size() != 1 || data[0] > 1) return refused();
            const bool echo = data[0] == 1;
            if (echo) {
                // The mask names the frame flags to drop: echo on takes TXACK out, echo off puts
                // it in. The atomic bit operations leave the other bits as they are.
                shared_->drop_mask.fetch_and(~CanMsgFlags::TXACK);
            } else {
                shared_->drop_mask.fetch_or(CanMsgFlags::TXACK);
            }
            // The echo records are the driver's acknowledgements: asked for only while echo is on.
            if (const auto device = this->device()) device->set_tx_acks(echo);
            // Receive records with echo on carry one extra byte, so records buffered under the old
            // setting would be misread by an application expecting the new layout. Messages still
            // queued for sending go too.
            shared_->tx_buffer->clear();
            shared_->rx_buffer->clear();
            return std::uint16_t{0};
        }
        case command_broadcast_list:
            return broadcast_command(data);
        case command_filter_type: {
            if (data.size() != 1 || data[0] > 1) return refused();
            std::lock_guard guard(shared_->filters_lock);
            // Byte 0 lets matching messages pass, byte 1 discards them. The entries and the filter
            // mode stay as they were.
            shared_->filters.inclusive = data[0] == 0;
            return std::uint16_t{0};
        }
        case command_exclusive:
            return exclusive_use();
        case command_flush_buffers:
            shared_->tx_buffer->clear();
            shared_->rx_buffer->clear();
            return std::uint16_t{0};
        case command_connection_speed:
            return connection_speed(data);
        case command_set_can_baud:
            return set_baud(data);
        default:
            return ost::fail(code::command_not_supported, "Command not supported");
    }
}

ost::Result<std::uint16_t> CanClient::broadcast_command(std::span<std::uint8_t> data) {
    {
        // The lock ends with this block, before the wake-up, because queuing the due broadcasts
        // needs the same lock.
        std::lock_guard guard(shared_->broadcasts_lock);
        if (auto done = shared_->broadcasts.handle_command(data, platform::monotonic_now()); !done)
            return ost::fail(std::move(done).error());
    }
    // A new broadcast is due at once: the transmit thread stops waiting for a record and
    // takes it.
    shared_->tx_buffer->wake_readers();
    return std::uint16_t{0};
}

ost::Result<std::uint16_t> CanClient::exclusive_use() {
    // Can hold the calling thread for up to three seconds while the device reopens its channel.
    auto granted =
        request_exclusive_use(shared_->client_id, *shared_->hw_status, shared_->device_key, protocol_can, device());
    if (!granted) return ost::fail(std::move(granted).error());
    return std::uint16_t{0};
}

// A missing device or a running detection is no failure here: the command succeeds and reports
// speed 0.
ost::Result<std::uint16_t> CanClient::connection_speed(std::span<std::uint8_t> data) {
    if (data.size() < speed_buffer_min) return refused();
    std::uint32_t speed = 0;
    const auto dev = device();
    if (!dev) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: There is no CanDevice");
    } else if (shared_->autobaud_running.load()) {
        logging::debug(log_target, "Get_Protocol_Connection_Speed: Autobaud in progress");
    } else {
        speed = device_connection_speed(*dev, log_target);
    }
    write_connection_speed(data, speed);
    return std::uint16_t{0};
}

ost::Result<std::uint16_t> CanClient::set_baud(std::span<const std::uint8_t> data) {
    // False during a detection, during another rate change, or while the client is not connected;
    // check_baud_command gets it as one condition.
    const bool ready = !shared_->autobaud_running.load() && !shared_->baud_change_running.load() && connected_;
    auto request = check_baud_command(data, ready, *shared_->hw_status, shared_->device_key, protocol_can, device(),
                                      log_target, true);
    if (!request) return ost::fail(std::move(request).error());
    // Past the failure check there are two cases: an empty optional means nothing has to change, a
    // value carries the rate and when to apply it.
    if (!*request) {
        // The rate in use is wanted now: a change still waiting for its message is off.
        pending_baud_.reset();
        return std::uint16_t{0};
    }
    // The channel is not touched yet. The rate waits in pending_baud_ until a message has been
    // queued.
    if ((*request)->after_next_message) {
        pending_baud_ = (*request)->bit_rate;  // replaces an earlier pending rate
        return std::uint16_t{0};
    }
    // Runs on the caller's thread, so a failed change becomes the result of this command.
    if (auto changed = change_baud((*request)->bit_rate); !changed) return ost::fail(std::move(changed).error());
    return std::uint16_t{0};
}

ost::Status CanClient::change_baud(std::uint32_t bit_rate) {
    // The local pointer keeps the device alive through the change, even if the shared one is
    // emptied meanwhile.
    const auto dev = device();
    if (!dev) return ost::fail(code::hardware_not_responding, "No device");
    return change_baud_now(shared_->client_id, *dev, bit_rate);
}

}  // namespace ostrel32
