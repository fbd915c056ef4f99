#pragma once
// The connected interfaces as Device records: every driver channel with its EAN, serial
// number and channel number; the channels of one interface folded into one multi-channel
// device, or each kept as a device of its own; and the automatic configuration that writes
// the detected devices into the vendor INI file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/device_config.hpp"
#include "config/records.hpp"
#include "platform/result.hpp"

namespace ostrel32::config {

// The EAN of the driver (one decimal digit per hexadecimal digit) as the 13 digits of the
// INI file grouped 2-5-5-1: 0x2000000123455 -> "20-00000-12345-5". None when the value has
// more than 13 digits or a digit above 9: no device written with it could be found again.
std::optional<std::string> ean_text(std::uint64_t ean);

// Every driver channel, in driver order, as a Device with its description as name, its
// EAN text, serial number and channel number on its interface. Channels whose EAN reads 0
// are included only with `include_zero_ean`. The first failing driver query ends the
// enumeration with its message; a channel whose EAN cannot be written as 13 digits fails
// it too, naming the channel.
ost::Result<std::vector<Device>> enumerate_channels(bool include_zero_ean);

// What groups channels into one device: name, then EAN, then serial number (absent before
// present; texts byte by byte, the serial number numerically).
struct DeviceKey {
    std::string name;
    std::optional<std::string> ean;
    std::optional<std::uint64_t> serial;

    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
    friend bool operator<(const DeviceKey& a, const DeviceKey& b);
};

// One device per key, in key order, with the number of its channels as channel_count;
// records without a channel are dropped.
std::vector<Device> group_channels(std::vector<Device> channels);

// The same records, each name followed by " Channel <channel + 1>" (1 without a channel).
std::vector<Device> flatten_channels(std::vector<Device> channels);

// Detects the connected interfaces (those with an EAN), writes them as the device list of
// `config_file` (default: the system's file), and prints on `out` what it wrote.
ost::Result<void, ConfigError> run_autoconfigure(bool flatten, const std::optional<std::filesystem::path>& config_file,
                                                 const std::optional<std::filesystem::path>& template_path,
                                                 std::ostream& out);

}  // namespace ostrel32::config
