/*
 * Builds the device list of the configuration file from the channels that the CAN driver reports.
 * Data flows one way through run_autoconfigure: enumerate_channels queries the driver,
 * group_channels or flatten_channels shapes the result, and write_config stores it. The optional
 * fields of Device carry the difference between the two shapes: a flattened device keeps its
 * channel number, a grouped one trades it for a channel count, and validate_device accepts either.
 */
#include "config/enumerate.hpp"

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "config/config_reader.hpp"
#include "platform/utf8.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/ostbus32.h"

namespace ostrel32::config {

namespace fs = std::filesystem;

namespace {

constexpr int ean_hex_digits = 13;

// The size passed on is that of T, so the variable's type must fit the item: 64 bits for the EAN
// and serial number, 32 bits for the channel number.
template <typename T>
obStatus channel_data(std::int32_t channel, std::int32_t item, T& value) {
    return obGetChannelData(channel, item, &value, sizeof value);
}

// In C++20 u8string() yields char8_t, which does not convert to std::string, hence the copy unit
// by unit.
std::string path_text(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace

// The number holds one decimal digit in each four bits, so its hexadecimal text is the EAN itself:
// 0x1234567890123 becomes "12-34567-89012-3". Leading zeros are kept by the padding.
std::optional<std::string> ean_text(std::uint64_t ean) {
    const std::string hex = fmt::format("{:0{}x}", ean, ean_hex_digits);
    // The format width is only a minimum; a larger number gives 14 or more digits and is refused
    // here.
    if (hex.size() > static_cast<std::size_t>(ean_hex_digits)) return std::nullopt;
    for (char c : hex) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return fmt::format("{}-{}-{}-{}", hex.substr(0, 2), hex.substr(2, 5), hex.substr(7, 5), hex.substr(12, 1));
}

// All or nothing: one failed query or malformed EAN discards the channels already collected.
ost::Result<std::vector<Device>> enumerate_channels(bool include_zero_ean) {
    ostbus::NetworkSystem& network = ostbus::NetworkSystem::instance();  // sets the driver up once
    const auto count = network.channel_count();
    if (!count) {
        return ost::fail(config_error_code, fmt::format("Failed to get number of channels: {}",
                                                       network.error_text(count.error().value)));
    }
    auto failed = [&network](std::string_view what, std::int32_t index, obStatus status) {
        return ost::fail(config_error_code,
                         fmt::format("Failed to get {} for channel {}: {}", what, index, network.error_text(status)));
    };

    std::vector<Device> channels;
    for (std::int32_t index = 0; index < *count; ++index) {
        std::uint64_t ean = 0;
        if (obStatus s = channel_data(index, obCHANNELDATA_CARD_UPC_NO, ean); s != obOK) return failed("EAN", index, s);
        // Tested on the raw number, since ean_text would accept zero and return
        // "00-00000-00000-0".
        if (ean == 0 && !include_zero_ean) continue;
        std::optional<std::string> ean_digits = ean_text(ean);
        if (!ean_digits) {
            return ost::fail(config_error_code,
                             fmt::format("Invalid EAN for channel {}: {:x} is not a 13-digit EAN", index, ean));
        }
        std::uint32_t channel = 0;
        if (obStatus s = channel_data(index, obCHANNELDATA_CHAN_NO_ON_CARD, channel); s != obOK) {
            return failed("channel number", index, s);
        }
        std::uint64_t serial = 0;
        if (obStatus s = channel_data(index, obCHANNELDATA_CARD_SERIAL_NO, serial); s != obOK) {
            return failed("serial number", index, s);
        }
        char description[256] = {};
        if (obStatus s = obGetChannelData(index, obCHANNELDATA_DEVDESCR_ASCII, description, sizeof description);
            s != obOK) {
            return failed("device description", index, s);
        }
        // The search is bounded by the buffer: a description without a terminator gives an empty
        // name instead of a read past the end.
        const std::string_view bytes(description, sizeof description);
        const std::size_t end = bytes.find('\0');

        Device device;
        device.name = end == std::string_view::npos ? std::string() : platform::utf8::lossy(bytes.substr(0, end));
        device.ean = std::move(ean_digits);
        device.serial = serial;
        device.channel = channel;
        channels.push_back(std::move(device));
    }
    return channels;
}

bool operator<(const DeviceKey& a, const DeviceKey& b) {
    // std::string compares its bytes as unsigned values; an absent optional orders first.
    return std::tie(a.name, a.ean, a.serial) < std::tie(b.name, b.ean, b.serial);
}

// Channels with equal name, EAN and serial number count as one device, so two such channels become
// one entry with a count of 2. The result follows the key order, not the driver's, and channels
// without a number are dropped.
std::vector<Device> group_channels(std::vector<Device> channels) {
    std::map<DeviceKey, std::uint32_t> counts;
    for (Device& channel : channels) {
        if (!channel.channel) continue;
        ++counts[DeviceKey{std::move(channel.name), std::move(channel.ean), channel.serial}];
    }
    std::vector<Device> devices;
    devices.reserve(counts.size());
    for (const auto& [key, count] : counts) {
        devices.push_back(Device{key.name, key.ean, key.serial, std::nullopt, count});
    }
    return devices;
}

// Channel numbers start at 0 and names at 1, so channel 0 becomes "... Channel 1". The sum is done
// in 64 bits because the largest 32-bit number would wrap to 0.
std::vector<Device> flatten_channels(std::vector<Device> channels) {
    for (Device& channel : channels) {
        const std::uint64_t number = channel.channel ? std::uint64_t{*channel.channel} + 1 : 1;
        channel.name += fmt::format(" Channel {}", number);
    }
    return channels;
}

ost::Result<void, ConfigError> run_autoconfigure(bool flatten, const std::optional<fs::path>& config_file,
                                                 const std::optional<fs::path>& template_path, std::ostream& out) {
    ost::Result<std::vector<Device>> channels = enumerate_channels(false);
    if (!channels) return ost::fail(ConfigError{ConfigError::Driver, std::move(channels).error().message});
    // An empty list must not reach write_config, which would erase the device sections already in
    // the file.
    if (channels->empty()) {
        return ost::fail(ConfigError{ConfigError::Message,
                                     "Could not find any Ostrel CAN devices. Please check the connection and try again."});
    }
    std::vector<Device> devices =
        flatten ? flatten_channels(std::move(*channels)) : group_channels(std::move(*channels));

    fs::path path;
    if (config_file) {
        path = *config_file;
    } else {
        ost::Result<fs::path> found = default_config_path();
        if (!found) return ost::fail(ConfigError{ConfigError::Io, std::move(found).error().message});
        path = std::move(*found);
    }

    // The debug part stays unset, so the file's debug settings are kept. The devices are copied
    // because the summary below still needs them.
    Config config;
    config.devices = devices;
    ost::Result<void, ConfigError> written = write_config(config, path, template_path, VendorKeys::Complete);
    if (!written) return written;

    out << fmt::format("Wrote {} devices to {}\n", devices.size(), path_text(path));
    for (const Device& device : devices) {
        out << fmt::format("  {} (EAN: {}, Serial: {})\n", device.name, device.ean.value_or("N/A"),
                           device.serial ? fmt::format("{}", *device.serial) : std::string("N/A"));
    }
    return {};
}

}  // namespace ostrel32::config
