/*
 * Turns a device id and a protocol string into a client connection in two stages. The first stage
 * looks the device up in the configuration and parses the string, so either failure is answered
 * before any connect is tried. The second stage takes the connect parameters and hands them on
 * with the device and the parsed specification kept from the first.
 */
#include "process/vendor_connector.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "connect/connect.hpp"
#include "connect/protocol_string.hpp"
#include "exports/result_codes.hpp"

namespace ostrel32 {
namespace {

class VendorPendingConnect final : public PendingConnect {
public:
    VendorPendingConnect(const config::DeviceInfo& device, ProtocolSpec spec)
        : device_(device), spec_(std::move(spec)) {}

    ost::Result<std::unique_ptr<ProtocolClient>> connect(const ConnectParams& params) override {
        return connect_client(params, device_, spec_);
    }

private:
    // A copy, so the second stage needs neither the connector nor its configuration.
    config::DeviceInfo device_;
    ProtocolSpec spec_;
};

class VendorConnector final : public Connector {
public:
    explicit VendorConnector(const config::VendorConfig& config) : config_(config) {}

    bool has_device(std::int16_t device_id) const override { return find(device_id) != nullptr; }

    ost::Result<std::unique_ptr<PendingConnect>> prepare(std::int16_t device_id,
                                                         std::string_view protocol) override {
        const config::DeviceInfo* device = find(device_id);
        // The device is checked first: an unknown id with a malformed protocol string answers the
        // device error.
        if (device == nullptr) return ost::fail(code::invalid_device, "Invalid device ID");
        auto spec = parse_protocol_string(protocol);
        if (!spec) return ost::fail(std::move(spec).error());
        return std::unique_ptr<PendingConnect>(std::make_unique<VendorPendingConnect>(*device, std::move(*spec)));
    }

private:
    // Device ids are unsigned; a negative id is never listed.
    const config::DeviceInfo* find(std::int16_t device_id) const {
        // Without this check, -1 would be converted and looked up as 4294967295.
        if (device_id < 0) return nullptr;
        const auto found = config_.devices.find(static_cast<std::uint32_t>(device_id));
        return found == config_.devices.end() ? nullptr : &found->second;
    }

    const config::VendorConfig& config_;
};

}  // namespace

std::unique_ptr<Connector> make_vendor_connector(const config::VendorConfig& config) {
    return std::make_unique<VendorConnector>(config);
}

}  // namespace ostrel32
