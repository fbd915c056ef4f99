#pragma once
// The vendor INI file "ostrel32.ini": where the library finds it, how it is read and
// validated into a VendorConfig, and how the DeviceParams value of one device becomes the
// criteria by which a driver channel is picked at connect time.
//
// The library and both configuration programs validate files with this same reader, so
// a file counts as valid in the programs exactly when the library accepts it. Every
// failure is one fixed message text (ost::Error::message), checked character for character
// by the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace ostrel32::config {

// Error code carried by every failure of this module (the message is what counts).
inline constexpr std::int32_t config_error_code = -1;

// The section VendorInformation.
struct VendorInfo {
    std::string rp1210;
    std::string version;
    std::string message_string;
    std::string error_string;
    std::uint32_t timestamp_weight = 0;
    bool auto_detect_capable = false;
    std::int32_t debug_level = 0;
    std::string debug_file;             // empty when debug_level is -1
    std::uint32_t debug_file_size = 0;  // 0 when debug_level is -1
    std::uint32_t debug_mode = 0;       // 0 when debug_level is -1
    std::uint32_t number_of_rtscts_sessions = 0;
    std::vector<std::uint8_t> can_formats_supported;
    std::vector<std::uint8_t> j1939_formats_supported;
    std::uint32_t j1939_addresses = 0;
    bool can_auto_baud = false;
    std::vector<std::uint32_t> devices;
    std::vector<std::uint32_t> protocols;

    friend bool operator==(const VendorInfo&, const VendorInfo&) = default;
};

// One section DeviceInformation<id>.
struct DeviceInfo {
    std::uint32_t device_id = 0;
    std::string device_description;
    std::string device_name;
    std::string device_params;  // kept unparsed; see parse_device_params
    std::uint32_t multi_can_channels = 0;
    std::uint32_t multi_j1939_channels = 0;
    std::uint32_t multi_iso15765_channels = 0;

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One section ProtocolInformation<id>; the id is the key of VendorConfig::protocols.
struct ProtocolInfo {
    std::string protocol_string;
    std::string protocol_description;
    std::string protocol_speed;
    std::string protocol_params;
    std::vector<std::uint32_t> devices;

    friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
};

// The file as read. A new record is empty and not valid; read_vendor_config fills it as it
// goes, so after a failure it holds whatever was read before the failing check.
struct VendorConfig {
    std::string path;
    std::optional<VendorInfo> vendor;
    std::unordered_map<std::uint32_t, DeviceInfo> devices;
    std::unordered_map<std::uint32_t, ProtocolInfo> protocols;
    bool valid = false;
};

// The channel criteria of one device.
struct DeviceParams {
    std::optional<std::uint64_t> ean;  // decimal digits as 4-bit BCD nibbles
    std::optional<std::uint32_t> channel;
    std::optional<std::uint32_t> serial;
    std::uint32_t multi_can_channels = 0;
    std::uint32_t multi_j1939_channels = 0;

    friend bool operator==(const DeviceParams&, const DeviceParams&) = default;
};

// The library's INI file: "ostrel_ostrel32.ini" in the current directory when it exists
// (as its canonical path), else "ostrel32.ini" in the system Windows directory. UTF-8 text;
// empty when the path cannot be represented as Unicode. Never fails.
std::string config_path();

// Reads and validates the file at `path` (UTF-8 text) into `config`. On success
// `config.valid` is true; otherwise the error carries the first failing check's message.
ost::Status read_vendor_config(VendorConfig& config, const std::string& path);

// One item of a DeviceParams value: the text before its first '=' (the key, trimmed and
// upper-cased) and the text after it (the value, trimmed); no value when the item has no
// '='. Both the library and the configuration programs read DeviceParams through this.
struct DeviceParamItem {
    std::string key;
    std::optional<std::string_view> value;
};

// The items of a DeviceParams value, split at every ',', in order; empty items skipped.
std::vector<DeviceParamItem> device_param_items(std::string_view params);

// Turns a device's DeviceParams value into channel criteria.
ost::Result<DeviceParams> parse_device_params(const DeviceInfo& device);

}  // namespace ostrel32::config
