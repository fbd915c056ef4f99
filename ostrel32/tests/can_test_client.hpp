#pragma once
// What the CAN client tests share: the device list of an initialised library (through the
// connect road under test, against the simulated driver), and the exports called with
// byte vectors.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connect.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "process_state.hpp"
#include "protocol_string.hpp"
#include "rp1210_api.hpp"

namespace ostrel32::can_test {

using Bytes = std::vector<std::uint8_t>;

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

inline Read read(std::int16_t client, bool block = true) {
    std::array<char, 64> buffer{};
    const std::int16_t n = RP1210_ReadMessage(client, buffer.data(), static_cast<std::int16_t>(buffer.size()), block);
    Read r{n, {}};
    if (n > 4) r.record.assign(buffer.begin() + 4, buffer.begin() + n);
    return r;
}

// Reads until a record arrives or a read answers something else (blocking, with the
// client's time-out).
inline Bytes next_record(std::int16_t client) {
    const Read r = read(client);
    EXPECT_GT(r.result, 4) << "read answered " << r.result;
    return r.record;
}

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

}  // namespace ostrel32::can_test
