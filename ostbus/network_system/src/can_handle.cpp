/*
 * Wraps one driver channel handle: it opens the channel for an identity, programs and checks its
 * bit timing, reads frames in batches and closes it. `open` looks up the channel number, asks the
 * driver for clock and limits, opens the handle and has `set_bus_params` program it. That step
 * turns the requested timing into time quanta or segments and compares it with what `bus_params`
 * reads back. A `handle_` below zero means that the object owns nothing, which is how moves,
 * `close` and the destructor avoid closing a handle twice. Failures come back as driver statuses
 * in the result.
 */
#include "ostbus/network_system/can_handle.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ostbus/driver_io.hpp"
#include "ostbus/network_system/bit_timing.hpp"
#include "ostbus32/ostbus32.h"
#include "platform/log.hpp"

namespace ostbus {
namespace {

constexpr const char* open_target = "ostbus";
constexpr const char* handle_target = "ostbus::can_handle";
constexpr double read_back_tolerance = 0.001;

// Clock data (five int32): frequency = [1] / [2] x 10^[3] Hz. None for an answer that
// gives no usable frequency.
std::optional<double> clock_from(const std::array<std::int32_t, 5>& info) {
    if (info[2] == 0) return std::nullopt;
    // An `info` holding 80, 1 and 6 in places 1 to 3 gives 80 / 1 x 10^6 = 80 MHz.
    const double hz = static_cast<double>(info[1]) / info[2] * std::pow(10.0, info[3]);
    // The negated comparison refuses NaN as well as zero and negative values; the second test
    // catches an exponent large enough to overflow to infinity.
    if (!(hz > 0.0) || !std::isfinite(hz)) return std::nullopt;
    return hz;
}

BusTiming timing_in_force(std::int32_t bit_rate, std::uint32_t tseg1, std::uint32_t tseg2) {
    BusTiming t;
    t.bit_rate = bit_rate;
    // The added 1 is the synchronisation segment: 13 and 2 give (13 + 1) / (13 + 2 + 1) = 0.875.
    // The sum is made in double, so large unsigned values cannot wrap, and it is at least 1, so
    // the division is defined.
    t.sample_point = (static_cast<double>(tseg1) + 1.0) / (static_cast<double>(tseg1) + tseg2 + 1.0);
    t.bit_rate_tolerance = read_back_tolerance;
    t.sample_point_tolerance = read_back_tolerance;
    return t;
}

}  // namespace

// Keeps a missing name distinct from an empty one in log lines and device names.
std::string optional_name_text(const std::optional<std::string>& name) {
    if (!name) return "None";
    return "Some(" + quoted(*name) + ")";
}

// Takes ownership of a handle that is already open and makes no driver call itself.
CanHandle::CanHandle(ChannelIdentity identity, double clock_hz, std::int32_t handle, BusParamLimits limits,
                     CanOpenFlags flags, std::shared_ptr<const BusSettings> bus)
    : identity_(std::move(identity)),
      clock_hz_(clock_hz),
      handle_(handle),
      limits_(limits),
      flags_(flags),
      bus_(std::move(bus)),
      clock_(std::make_unique<TimestampExtender>()) {}

// The source is left with -1, so its destructor closes nothing. It also loses `clock_`, which
// `read` dereferences, so `read` must not be called on a moved-from object.
CanHandle::CanHandle(CanHandle&& other) noexcept
    : identity_(std::move(other.identity_)),
      clock_hz_(other.clock_hz_),
      handle_(std::exchange(other.handle_, -1)),
      limits_(other.limits_),
      flags_(other.flags_),
      bus_(std::move(other.bus_)),
      clock_(std::move(other.clock_)) {}

CanHandle& CanHandle::operator=(CanHandle&& other) noexcept {
    // Without this test, self-assignment would close the handle and then keep its number.
    if (this != &other) {
        // The old handle has to go before its number is overwritten, as nothing else remembers it.
        if (handle_ >= 0) obClose(handle_);
        identity_ = std::move(other.identity_);
        clock_hz_ = other.clock_hz_;
        handle_ = std::exchange(other.handle_, -1);
        limits_ = other.limits_;
        flags_ = other.flags_;
        bus_ = std::move(other.bus_);
        clock_ = std::move(other.clock_);
    }
    return *this;
}

CanHandle::~CanHandle() {
    if (handle_ >= 0) obClose(handle_);
}

std::string CanHandle::text() const { return fmt::format("{} hnd[{}]", identity_, handle_); }

// Fails with obERR_NOTFOUND for an identity not in `channels`, so the caller has to pass a list
// that is up to date. The bus settings are copied into the handle.
DriverResult<CanHandle> CanHandle::open(const ChannelList& channels, const BusSettings& bus,
                                        const ChannelIdentity& identity, CanOpenFlags flags) {
    const auto found = channels.find(identity);
    if (found == channels.end()) return driver_failure(obERR_NOTFOUND);
    const std::int32_t channel = found->second;

    logging::debug(open_target, "Opening bus {} excl {} with channel identity {} and flags {}", bus,
                   bus.exclusive ? "true" : "false", identity, flags);
    // Checked before the driver is asked for anything. The reverse case, an exclusive flag on a
    // bus that does not demand it, is let through.
    if (bus.exclusive && !flags.contains(CanOpenFlags::EXCLUSIVE)) {
        logging::warn(open_target, "Bus {} requires exclusive access, but exclusive flag not set",
                      optional_name_text(bus.name));
        return driver_failure(obERR_NO_ACCESS);
    }

    // The default stands both when the query fails and when its answer gives no usable frequency.
    double clock = default_clock_hz;
    std::array<std::int32_t, 5> info{};
    if (obGetChannelData(channel, obCHANNELDATA_CLOCK_INFO, info.data(), sizeof info) == obOK) {
        clock = clock_from(info).value_or(default_clock_hz);
    }

    BusParamLimits limits = BusParamLimits::defaults();
    obBusParamLimits raw{};
    const obStatus limits_status = obGetChannelData(channel, obCHANNELDATA_BUS_PARAM_LIMITS, &raw, sizeof raw);
    if (limits_status == obOK) {
        limits = BusParamLimits::from_driver(raw);
    } else {
        logging::info(open_target, "Failed to get bus parameter limits for channel {}: {}. Using default limits.",
                      channel, DriverStatus(limits_status));
    }

    CanOpenFlags open_flags = flags | CanOpenFlags::ACCEPT_VIRTUAL | CanOpenFlags::ACCEPT_LARGE_DLC;
    // These combined flags are also stored in the object: `bus_params` looks there for CAN_FD to
    // decide whether to read a data phase.
    if (bus.config.is_fd()) open_flags = open_flags | CanOpenFlags::CAN_FD;
    const obHandle handle = obOpenChannel(channel, static_cast<std::int32_t>(open_flags.bits));
    // The driver returns one number for both outcomes: zero and above is a handle, below zero an
    // error status.
    if (handle < 0) return driver_failure(handle);

    CanHandle opened(identity, clock, handle, limits, open_flags, std::make_shared<const BusSettings>(bus));
    DriverOutcome set = opened.set_bus_params(bus.config);
    if (!set) return driver_failure(set.error());  // `opened` closes the channel
    return opened;
}

// Finds out what timing another user has set on a channel, without changing it. An empty optional
// is a success and means that no rate can be told, because nobody holds the parameters or the
// reported rate is not positive.
DriverResult<std::optional<BusConfig>> CanHandle::rate_in_force(const ChannelList& channels,
                                                                const ChannelIdentity& identity) {
    const auto found = channels.find(identity);
    if (found == channels.end()) return driver_failure(obERR_NOTFOUND);
    const std::int32_t channel = found->second;
    const CanOpenFlags plain = CanOpenFlags(CanOpenFlags::ACCEPT_VIRTUAL) | CanOpenFlags::ACCEPT_LARGE_DLC;

    // A handle that may set the bus parameters is refused while another handle holds them.
    const obHandle free = obOpenChannel(channel, static_cast<std::int32_t>((plain | CanOpenFlags::REQUIRE_INIT_ACCESS).bits));
    if (free >= 0) {
        // Closed at once, since keeping it would hold the parameters against other users.
        obClose(free);
        return std::optional<BusConfig>();
    }
    // Only a refusal for lack of access shows that someone holds the channel; other errors are
    // passed on.
    if (free != obERR_NO_ACCESS) return driver_failure(free);

    // Held: a handle that leaves the parameters alone reads those in force. Refused too,
    // the channel is held exclusively and its timing cannot be learnt.
    const obHandle reader = obOpenChannel(channel, static_cast<std::int32_t>((plain | CanOpenFlags::NO_INIT_ACCESS).bits));
    if (reader < 0) return driver_failure(reader);
    std::int32_t rate = 0;
    std::uint32_t tseg1 = 0, tseg2 = 0, sjw = 0, samples = 0, sync_mode = 0;
    const obStatus status = obGetBusParams(reader, &rate, &tseg1, &tseg2, &sjw, &samples, &sync_mode);
    // Closed before the status is looked at, so the failing path releases the reader too.
    obClose(reader);
    if (status != obOK) return driver_failure(status);
    if (rate <= 0) return std::optional<BusConfig>();
    return std::optional<BusConfig>(BusConfig::classic(timing_in_force(rate, tseg1, tseg2)));
}

// Programs the timing by one of three routes: quanta for both phases of an FD bus, segments for a
// classic bus on a channel with that capability, quanta for other classic buses. Nothing is rolled
// back on failure; `open` drops the whole handle instead.
DriverOutcome CanHandle::set_bus_params(const BusConfig& config) {
    if (identity_.ean == 0) return {};  // a virtual channel takes any timing

    // Remembers the route taken, because the read-back check below differs for quanta and
    // segments.
    bool by_quanta = true;
    if (config.is_fd()) {
        DriverResult<TqParams> nominal = timing_to_tq(config.nominal, limits_.arbitration_max);
        if (!nominal) return driver_failure(obERR_PARAM);
        // Dereferencing `data` relies on is_fd() being true only when it is set. The data phase is
        // searched within its own limits.
        DriverResult<TqParams> data = timing_to_tq(*config.data, limits_.data_max);
        if (!data) return driver_failure(obERR_PARAM);
        const obStatus status = obSetBusParamsFdTq(handle_, nominal->to_driver(), data->to_driver());
        if (status != obOK) return driver_failure(status);
    } else {
        std::uint32_t capabilities = 0;
        const obStatus got = obGetHandleData(handle_, obHANDLEDATA_CAPABILITIES, &capabilities, sizeof capabilities);
        if (got != obOK) return driver_failure(got);
        obStatus status = obOK;
        if (capabilities & obCAP_SEGMENT_PARAMS) {
            by_quanta = false;
            const ClassicSegments s = classic_segments(config.nominal.bit_rate, config.nominal.sample_point);
            status = obSetBusParams(handle_, s.bit_rate, s.tseg1, s.tseg2, s.sjw, s.samples, s.sync_mode);
        } else {
            DriverResult<TqParams> nominal = timing_to_tq(config.nominal, limits_.arbitration_max);
            if (!nominal) return driver_failure(nominal.error());
            status = obSetBusParamsTq(handle_, nominal->to_driver());
        }
        if (status != obOK) return driver_failure(status);
    }

    // Read back what the driver took. Rates set by time quanta are accepted within the
    // tolerance the search accepted them with, so that a rate the clock cannot produce
    // exactly can still open.
    DriverResult<BusSettings> in_force = bus_params();
    if (!in_force) return driver_failure(in_force.error());
    const BusConfig& got = in_force->config;
    // Has to come before the data rates are compared, as `got.data` is filled only on a handle
    // opened with CAN_FD. An FD config on a classic handle is therefore refused here.
    if (got.is_fd() != config.is_fd()) return driver_failure(obERR_PARAM);
    // Quanta are judged with the whole requested timing, tolerances included, segments by the two
    // bit rates alone. The reported sample point takes no part in either.
    auto accepted = [by_quanta](const BusTiming& requested, const BusTiming& reported) {
        return by_quanta ? quanta_rate_accepted(requested, reported.bit_rate)
                         : segment_rate_accepted(requested.bit_rate, reported.bit_rate);
    };
    if (!accepted(config.nominal, got.nominal)) return driver_failure(obERR_PARAM);
    if (config.is_fd() && !accepted(*config.data, *got.data)) return driver_failure(obERR_PARAM);
    return {};
}

// Searches quanta for one phase, using the clock the open handle reports and not the stored
// `clock_hz_`. Finding none gives obERR_PARAM.
DriverResult<TqParams> CanHandle::timing_to_tq(const BusTiming& timing, const TqParams& limits) const {
    double clock = default_clock_hz;
    std::array<std::int32_t, 5> info{};
    const obStatus status = obGetHandleData(handle_, obHANDLEDATA_CLOCK_INFO, info.data(), sizeof info);
    if (status == obOK) {
        clock = clock_from(info).value_or(default_clock_hz);
    } else {
        logging::info(handle_target, "{} Hz assumed for clock frequency since clock info is not available: {}",
                      16000000, DriverStatus(status));
    }
    const std::optional<TqParams> found =
        search_time_quanta(clock, timing, limits, limits_.arbitration_max.prescaler);
    if (!found) return driver_failure(obERR_PARAM);
    return *found;
}

// Fills in only `config`; name and exclusivity keep their defaults, since the driver is asked for
// timing alone.
DriverResult<BusSettings> CanHandle::bus_params() const {
    std::int32_t rate = 0;
    std::uint32_t tseg1 = 0, tseg2 = 0, sjw = 0, samples = 0, sync_mode = 0;
    const obStatus status = obGetBusParams(handle_, &rate, &tseg1, &tseg2, &sjw, &samples, &sync_mode);
    if (status != obOK) return driver_failure(status);
    BusSettings settings;
    settings.config = BusConfig::classic(timing_in_force(rate, tseg1, tseg2));
    if (flags_.contains(CanOpenFlags::CAN_FD)) {
        std::int32_t data_rate = 0;
        std::uint32_t data_tseg1 = 0, data_tseg2 = 0, data_sjw = 0;
        const obStatus fd = obGetBusParamsFd(handle_, &data_rate, &data_tseg1, &data_tseg2, &data_sjw);
        if (fd != obOK) return driver_failure(fd);
        settings.config.data = timing_in_force(data_rate, data_tseg1, data_tseg2);
    }
    return settings;
}

// Only the first read is given `timeout_ms`; once a frame has arrived, the rest are fetched
// without a timeout.
DriverResult<std::vector<CanMessage>> CanHandle::read(std::uint32_t timeout_ms, std::size_t limit) {
    std::vector<CanMessage> batch;
    // Each frame is read into a fresh buffer, so none carries bytes of the one before.
    ost::Result<CanMessage, DriverStatus> frame = read_frame(handle_, timeout_ms, *clock_);
    while (frame) {
        batch.push_back(std::move(*frame));
        // Tested after a frame is added, so a limit of 2 with three frames queued returns two and
        // leaves the third for the next call. A limit of 0 never matches and reads until the
        // driver has no more.
        if (batch.size() == limit) return batch;
        frame = read_frame(handle_, std::nullopt, *clock_);
    }
    // Running out of frames is the normal end, so a timeout with nothing received gives an empty
    // batch. Any other status is returned in place of the batch.
    if (frame.error() != DriverStatus(obERR_NOMSG)) return driver_failure(frame.error());
    return batch;
}

DriverStatus CanHandle::close() {
    if (handle_ < 0) return DriverStatus(obERR_INVHANDLE);
    const obStatus status = obClose(handle_);
    // A failed close keeps the number, so the caller can try again and the destructor still will.
    // After a successful one, further calls return obERR_INVHANDLE without reaching the driver.
    if (status == obOK) handle_ = -1;
    return DriverStatus(status);
}

}  // namespace ostbus
