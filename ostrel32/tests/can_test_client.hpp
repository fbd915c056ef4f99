#pragma once
// What the client tests of both kinds share: the device list of an initialised library
// (through the connect road under test, against the simulated driver), the exports called
// with byte vectors, the records a client writes, and traffic at another bit rate.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connect/connect.hpp"
#include "connect/protocol_string.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus/testing/sim_fixture.hpp"
#include "ostbus32/ostbus32.h"
#include "ostrel32/rp1210_api.hpp"
#include "platform/log.hpp"
#include "process/process_state.hpp"
#include "test_support/capture_log.hpp"

namespace ostrel32::can_test {

using Bytes = std::vector<std::uint8_t>;

[[maybe_unused]] inline ::testing::Environment* const unload_driver_at_exit =
    ::testing::AddGlobalTestEnvironment(new ostbus::testing::UnloadDriverAtExit);

// Device 1: the simulated interface (serial 12345), two channels on one bus that keeps
// to bit rates. Device 2: the virtual interface (EAN 0), two channels on another bus.
constexpr std::int16_t physical_device = 1;
constexpr std::int16_t virtual_device = 2;

inline config::DeviceInfo device_info(std::uint32_t id, std::string params) {
    config::DeviceInfo info;
    info.device_id = id;
    info.device_params = std::move(params);
    info.multi_can_channels = 2;
    info.multi_j1939_channels = 2;
    return info;
}

// Connects as an initialised library does: the device list, the protocol string, then
// the connect road under test.
class TestConnector final : public Connector {
    class Pending final : public PendingConnect {
    public:
        Pending(config::DeviceInfo device, ProtocolSpec spec) : device_(std::move(device)), spec_(std::move(spec)) {}
        ost::Result<std::unique_ptr<ProtocolClient>> connect(const ConnectParams& params) override {
            return connect_client(params, device_, spec_);
        }

    private:
        config::DeviceInfo device_;
        ProtocolSpec spec_;
    };

public:
    bool has_device(std::int16_t id) const override { return id == physical_device || id == virtual_device; }
    ost::Result<std::unique_ptr<PendingConnect>> prepare(std::int16_t id, std::string_view protocol) override {
        auto spec = parse_protocol_string(protocol);
        if (!spec) return ost::fail(std::move(spec).error());
        auto info = id == physical_device ? device_info(1, "Serial=12345") : device_info(2, "EAN=0");
        return std::unique_ptr<PendingConnect>(std::make_unique<Pending>(std::move(info), std::move(*spec)));
    }
};

inline void install_library() {
    ostbus::NetworkSystem::instance();
    test_hooks::install_connector(std::make_unique<TestConnector>());
    test_hooks::set_initialized(true);
}

// Connect answers a client id from 1 to 127, or an error code from 128 up.
inline bool is_client_id(std::int16_t result) { return result >= 1 && result <= 127; }

inline std::int16_t connect(std::int16_t device, const std::string& protocol, long tx = 0, long rx = 0) {
    return RP1210_ClientConnect(nullptr, device, const_cast<char*>(protocol.c_str()), tx, rx, 0);
}

inline std::int16_t send(std::int16_t client, Bytes record) {
    return RP1210_SendMessage(client, reinterpret_cast<char*>(record.data()), static_cast<std::int16_t>(record.size()),
                              0, 0);
}

inline std::int16_t command(std::int16_t number, std::int16_t client, Bytes data = {}) {
    return RP1210_SendCommand(number, client, data.empty() ? nullptr : reinterpret_cast<char*>(data.data()),
                              static_cast<std::int16_t>(data.size()));
}

struct Read {
    std::int16_t result;
    Bytes record;  // without the 4 time-stamp bytes
};

// A read into a buffer of `capacity` bytes.
inline Read read(std::int16_t client, bool block = true, std::size_t capacity = 64) {
    std::vector<char> buffer(capacity);
    const std::int16_t n = RP1210_ReadMessage(client, buffer.data(), static_cast<std::int16_t>(buffer.size()), block);
    Read r{n, {}};
    if (n > 4) r.record.assign(buffer.begin() + 4, buffer.begin() + n);
    return r;
}

// Reads until a record arrives or a read answers something else (blocking, with the
// client's time-out).
inline Bytes next_record(std::int16_t client, std::size_t capacity = 64) {
    const Read r = read(client, true, capacity);
    EXPECT_GT(r.result, 4) << "read answered " << r.result;
    return r.record;
}

// Command 45 into a buffer of `size` bytes filled with 0xEE: the answer, the text and
// the whole buffer.
struct Speed {
    std::int16_t result;
    std::string text;
    Bytes buffer;
};
inline Speed connection_speed(std::int16_t client, std::size_t size = 17) {
    std::vector<char> out(size, static_cast<char>(0xEE));
    const std::int16_t result = RP1210_SendCommand(45, client, out.data(), static_cast<std::int16_t>(size));
    Speed speed{result, {}, Bytes(out.begin(), out.end())};
    if (result == 0) speed.text = std::string(out.data(), strnlen(out.data(), out.size()));
    return speed;
}

// The records of one target, as written, kept while the object lives.
class ClientRecords {
public:
    explicit ClientRecords(std::string target) : target_(std::move(target)) {}
    struct Seen {
        logging::Level level;
        bool has_rp1210_level;
        std::string message;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    // The target's records since the last take.
    std::vector<Seen> take() {
        std::vector<Seen> seen;
        for (auto& line : log_.take()) {
            if (line.target == target_) seen.push_back({line.level, line.rp1210.has_value(), std::move(line.message)});
        }
        return seen;
    }

private:
    const std::string target_;
    ost_test::CaptureLog log_;
};

// A connected client, disconnected at the end of the test.
class Connected {
public:
    Connected(std::int16_t device, const std::string& protocol, long tx = 0, long rx = 0)
        : id_(connect(device, protocol, tx, rx)) {}
    ~Connected() {
        if (is_client_id(id_)) RP1210_ClientDisconnect(id_);
    }
    Connected(const Connected&) = delete;
    Connected& operator=(const Connected&) = delete;
    std::int16_t id() const { return id_; }
    operator std::int16_t() const { return id_; }  // NOLINT: used as the id it is

private:
    std::int16_t id_;
};

// Sets a read time-out so that a missing record fails the test instead of hanging it.
inline void limit_reads(std::int16_t client) { ASSERT_EQ(command(215, client, {20, 100}), 0); }  // 2 s

// The error records of an immediate change to 500000 bit/s that answered `code`: none
// for success, the failed change, and for 142 the failed restore as well. `what` names
// the change as the client kind's records do.
inline std::vector<ClientRecords::Seen> failed_change_records(std::string_view what, std::int16_t client,
                                                              std::int16_t code) {
    std::vector<ClientRecords::Seen> expected;
    if (code != 0) {
        expected.push_back({logging::Level::Error, false,
                            fmt::format("{} to 500000 failed for client ID {}; attempting to restore", what, client)});
    }
    if (code == 142) {
        expected.push_back(
            {logging::Level::Error, false,
             fmt::format("{} restore also failed for client ID {}; client left in unknown state", what, client)});
    }
    return expected;
}

// A channel of the simulated interface (`channel` counted from 0) opened at 500 kbit/s and
// on the bus, through the driver alone.
inline ostbus::DriverResult<ostbus::CanHandle> open_at_500k(std::uint32_t channel) {
    ostbus::ChannelFilter filter;
    filter.serial = 12345;
    filter.channel = channel;
    auto& network = ostbus::NetworkSystem::instance();
    auto identity = network.list_channels(filter);
    if (!identity) return ostbus::driver_failure(identity.error());
    if (identity->size() != 1) return ostbus::driver_failure(ostbus::DriverStatus(obERR_NOTFOUND));
    ostbus::BusSettings settings;
    settings.config = ostbus::BusConfig::classic({500000, 0.875, 0.001, 0.001});
    auto handle = network.open_channel(settings, identity->front(), ostbus::CanOpenFlags());
    if (!handle) return handle;
    if (const obStatus on = obBusOn(handle->driver_handle()); on != obOK) {
        return ostbus::driver_failure(ostbus::DriverStatus(on));
    }
    return handle;
}

// Writes `count` frames (`id` with the driver's `flags`, the frame's number as 4 bytes,
// least significant first) at 500 kbit/s on channel 2 of the simulated interface, one
// every `pause`, from a thread of its own.
class NumberedFramesAt500k {
public:
    NumberedFramesAt500k(std::uint32_t id, std::uint32_t flags, std::uint32_t count, std::chrono::microseconds pause)
        : thread_([this, id, flags, count, pause] { run(id, flags, count, pause); }) {}
    ~NumberedFramesAt500k() { join(); }
    NumberedFramesAt500k(const NumberedFramesAt500k&) = delete;
    NumberedFramesAt500k& operator=(const NumberedFramesAt500k&) = delete;

    std::uint32_t written() const { return written_.load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(std::uint32_t id, std::uint32_t flags, std::uint32_t count, std::chrono::microseconds pause) {
        auto handle = open_at_500k(1);
        ASSERT_TRUE(handle) << ostbus::to_string(handle.error());
        for (std::uint32_t n = 0; n < count; ++n) {
            const std::uint8_t data[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
            // A full driver buffer is waited out: every number goes on the bus once.
            while (obWrite(handle->driver_handle(), id, data, 4, flags) == obERR_TXBUFOFL) {
                std::this_thread::sleep_for(pause);
            }
            written_.store(n + 1);
            std::this_thread::sleep_for(pause);
        }
    }

    std::atomic<std::uint32_t> written_{0};
    std::thread thread_;
};

// The number that the last 4 bytes of a record carry (NumberedFramesAt500k's frames).
inline std::uint32_t record_number(const Bytes& record) {
    if (record.size() < 4) return 0xFFFFFFFF;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(record[record.size() - 4 + i]) << (8 * i);
    return n;
}

// Writes frames (`id` with the driver's `flags`, one byte 0x5A) at 500 kbit/s on channel 2
// of the simulated interface every 20 ms, from a thread of its own, until it is destroyed.
class TrafficAt500k {
public:
    TrafficAt500k(std::uint32_t id, std::uint32_t flags) : thread_([this, id, flags] { run(id, flags); }) {}
    ~TrafficAt500k() {
        stop_ = true;
        thread_.join();
    }
    TrafficAt500k(const TrafficAt500k&) = delete;
    TrafficAt500k& operator=(const TrafficAt500k&) = delete;

private:
    void run(std::uint32_t id, std::uint32_t flags) {
        using namespace std::chrono_literals;
        auto handle = open_at_500k(1);
        ASSERT_TRUE(handle) << ostbus::to_string(handle.error());
        const std::uint8_t data[1] = {0x5A};
        while (!stop_.load()) {
            obWrite(handle->driver_handle(), id, data, 1, flags);
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ostrel32::can_test
