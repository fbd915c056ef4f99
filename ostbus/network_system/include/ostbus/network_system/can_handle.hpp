#pragma once
// One open driver channel: opened for a channel identity with the flags its bus needs,
// given the bus's timing (checked by reading it back), read in batches, closed when
// released. Knows nothing of threads or states.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostbus/bus_config.hpp"
#include "ostbus/can_message.hpp"
#include "ostbus/channel_identity.hpp"
#include "ostbus/driver_status.hpp"
#include "ostbus/network_system/channel_list.hpp"
#include "platform/result.hpp"

namespace ostbus {

// A value, or the driver status of a failure.
template <typename T>
using DriverResult = ost::Result<T, DriverStatus>;
using DriverOutcome = ost::Result<void, DriverStatus>;

inline ost::Unexpected<DriverStatus> driver_failure(DriverStatus status) { return {status}; }

// The clock assumed when the driver does not tell it.
inline constexpr double default_clock_hz = 16000000.0;

class CanHandle {
public:
    // Opens the channel of `identity` in `channels` for `bus`. The caller holds the
    // network system's channel lock.
    static DriverResult<CanHandle> open(const ChannelList& channels, const BusSettings& bus,
                                        const ChannelIdentity& identity, CanOpenFlags flags);

    // The timing of a channel that another handle (of any process) holds on the bus, read
    // without taking the channel and without changing its parameters; none when no handle
    // holds them, so that the channel's rate is whatever its next user sets. -31 when the
    // channel is held exclusively. The caller holds the network system's channel lock.
    static DriverResult<std::optional<BusConfig>> rate_in_force(const ChannelList& channels,
                                                                const ChannelIdentity& identity);

    CanHandle(CanHandle&& other) noexcept;
    CanHandle& operator=(CanHandle&& other) noexcept;
    CanHandle(const CanHandle&) = delete;
    CanHandle& operator=(const CanHandle&) = delete;
    ~CanHandle();  // closes the driver handle, ignoring the result

    // Gives the channel the bus timing and checks that the driver took it.
    DriverOutcome set_bus_params(const BusConfig& config);
    // Time quanta for `timing` within `limits`, from the handle's clock; -1 when no
    // prescaler fits.
    DriverResult<TqParams> timing_to_tq(const BusTiming& timing, const TqParams& limits) const;
    // The timing in force (no name, not exclusive), all tolerances 0.001.
    DriverResult<BusSettings> bus_params() const;
    // The frames received: the first waited for up to `timeout_ms`, then those queued, at
    // most `limit` in all (0: every one queued). An empty batch when none came; a failure
    // drops the frames of this call.
    // Classic frames carry at most 8 data bytes, FD frames at most 64; flags are masked
    // to the named bits; time stamps keep rising across the driver's 32-bit wrap.
    DriverResult<std::vector<CanMessage>> read(std::uint32_t timeout_ms, std::size_t limit = 0);
    // obClose; success marks the handle closed.
    DriverStatus close();

    const ChannelIdentity& identity() const { return identity_; }
    std::int32_t driver_handle() const { return handle_; }
    double clock_hz() const { return clock_hz_; }
    const BusParamLimits& limits() const { return limits_; }
    CanOpenFlags flags() const { return flags_; }
    const std::shared_ptr<const BusSettings>& bus() const { return bus_; }

    // "01234-5/12345/0 hnd[3]".
    std::string text() const;

private:
    CanHandle(ChannelIdentity identity, double clock_hz, std::int32_t handle, BusParamLimits limits,
              CanOpenFlags flags, std::shared_ptr<const BusSettings> bus);

    ChannelIdentity identity_;
    double clock_hz_ = default_clock_hz;
    std::int32_t handle_ = -1;
    BusParamLimits limits_;
    CanOpenFlags flags_;
    std::shared_ptr<const BusSettings> bus_;
    std::unique_ptr<TimestampExtender> clock_;  // widens the driver's 32-bit time stamps
};

// "None", or "Some(\"name\")": an optional bus name as log messages print it.
std::string optional_name_text(const std::optional<std::string>& name);

}  // namespace ostbus

template <>
struct fmt::formatter<ostbus::CanHandle> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const ostbus::CanHandle& h, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(h.text(), ctx);
    }
};
