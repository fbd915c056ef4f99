#pragma once
// What the RP1210 exports see of a connected client. The CAN and J1939 client kinds
// implement `ProtocolClient`; the exports do the argument checks, the locking, the
// commands common to both kinds and the log records, and call the kind for the rest.
//
// Every failure carries an RP1210 result code in `ost::Error::code`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>

#include "platform/library_lifetime.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

enum class ClientKind : std::uint8_t { Can, J1939 };

// The blocking time-out of RP1210_ReadMessage: whole seconds and nanoseconds.
// The largest seconds value with 999,999,999 nanoseconds means "no limit".
struct ReadTimeout {
    std::uint64_t seconds = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t nanoseconds = 999'999'999;

    static constexpr ReadTimeout unlimited() { return {}; }
    // A time-out of `ms` milliseconds; 0 means no limit.
    static constexpr ReadTimeout from_milliseconds(std::uint32_t ms) {
        if (ms == 0) return unlimited();
        return {ms / 1000u, (ms % 1000u) * 1'000'000u};
    }

    bool is_unlimited() const { return *this == unlimited(); }
    // As a wait for the receive queue; a time-out too long to represent becomes the
    // largest duration, which waits without limit.
    std::chrono::nanoseconds as_wait() const {
        using Wait = std::chrono::nanoseconds;
        constexpr auto max_seconds = static_cast<std::uint64_t>(Wait::max().count() / 1'000'000'000) - 1;
        if (seconds > max_seconds) return Wait::max();
        return Wait(static_cast<std::int64_t>(seconds) * 1'000'000'000 + nanoseconds);
    }

    friend bool operator==(const ReadTimeout&, const ReadTimeout&) = default;
};

// A client's receive queue as RP1210_ReadMessage uses it: the read takes a reference to
// it and pops without holding the client's lock, so a disconnect can wake a blocked read.
class ReceiveQueue {
public:
    virtual ~ReceiveQueue() = default;
    // Copies the oldest record into `out` and answers its length; 0 when no record arrived
    // within `wait` (zero: no waiting; the largest duration: no limit). Failures: 139
    // (full), 140 (corrupted), 141 (record larger than `out`), 148 (disconnected).
    virtual ost::Result<std::size_t> pop(std::span<std::uint8_t> out, std::chrono::nanoseconds wait) = 0;
};

// Opens a client's channel once more, exclusively, and closes it again (device reset).
// Holds only the channel's identity, never the device. Failures: 142 or 156.
using ChannelProbe = std::function<ost::Status()>;

// One connected CAN or J1939 client. Destroying a client that is still connected
// disconnects it.
class ProtocolClient {
public:
    virtual ~ProtocolClient() = default;

    virtual ClientKind kind() const = 0;

    // Queues one send record (its length was checked for the kind already).
    virtual ost::Status send_message(std::span<const std::uint8_t> record) = 0;

    // The pre-checks of a read, made with the client's lock held; on success the queue to
    // pop from once the lock is released.
    virtual ost::Result<std::shared_ptr<ReceiveQueue>> check_read() = 0;

    // The commands of this kind (every number but 0, 3, 17, 18, 48 and 215); 143 for a
    // number the kind does not know. Some commands write their answer into `data`.
    virtual ost::Result<std::uint16_t> send_command(std::int32_t number, std::span<std::uint8_t> data) = 0;

    virtual void pass_all() = 0;
    virtual void discard_all() = 0;
    virtual void set_receive_enabled(bool enabled) = 0;

    // The driver's 64-bit firmware version of the client's device; fails (142) when the
    // client has no open device or the driver cannot tell.
    virtual ost::Result<std::uint64_t> firmware_version() = 0;
    // The bus type of the client's device; fails (142) without a device or when the query fails.
    virtual ost::Result<std::uint32_t> bus_type() = 0;
    // Fills the 64-byte hardware status of the client's device (left zero without a device).
    virtual void status_bytes(std::span<std::uint8_t, 64> area) = 0;
    // The probe of the device reset for the client's channel; fails (142) without a device.
    virtual ost::Result<ChannelProbe> reset_probe() = 0;

    // Ends the client's work; a second call finds nothing to do.
    virtual void disconnect() = 0;
};

// What a client slot holds while the client is connected.
struct Client {
    // The library stays loaded while the client lives, whatever the application unloads:
    // released last, once the client's threads have ended.
    platform::LibraryHold keep_loaded;
    std::unique_ptr<ProtocolClient> protocol;
    ReadTimeout read_timeout = ReadTimeout::unlimited();
};

}  // namespace ostrel32
