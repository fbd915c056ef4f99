#pragma once
// The editable configuration (the device list and the debug-log settings) and its JSON
// form.
//
// JSON: every record is an object with its members in field order; absent fields are left
// out (null is never written). Reading accepts members in any order, skips unknown ones,
// refuses a member given twice, reads null as absent, checks types and widths strictly,
// and also accepts a record written as an array of its field values in field order.
// Errors name the problem with its line and column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace ostrel32::config {

enum class LogMode { Replace, Append };

struct Device {
    std::string name;
    std::optional<std::string> ean;
    std::optional<std::uint64_t> serial;
    std::optional<std::uint32_t> channel;
    std::optional<std::uint32_t> channel_count;

    friend bool operator==(const Device&, const Device&) = default;
};

struct DebugConfig {
    std::optional<std::int32_t> level;
    std::optional<std::string> file;
    std::optional<std::uint32_t> max_size;  // kilobytes
    std::optional<LogMode> mode;

    friend bool operator==(const DebugConfig&, const DebugConfig&) = default;
};

struct Config {
    std::optional<std::vector<Device>> devices;
    std::optional<DebugConfig> debug;

    friend bool operator==(const Config&, const Config&) = default;
};

// "replace" or "append".
std::string_view log_mode_name(LogMode mode);

// Reading: the whole text must be one JSON value of the record's shape; only blanks
// (space, tab, line feed, carriage return) may follow it.
ost::Result<Config> parse_config_json(std::string_view json);
ost::Result<Device> parse_device_json(std::string_view json);
ost::Result<DebugConfig> parse_debug_config_json(std::string_view json);

// Writing: two-space indentation, or compact without any blanks. Fails only for text that
// is not valid UTF-8.
ost::Result<std::string> config_to_pretty_json(const Config& config);
ost::Result<std::string> config_to_compact_json(const Config& config);

// The records as JSON values, for embedding in larger documents.
nlohmann::ordered_json to_json_value(const Config& config);
nlohmann::ordered_json to_json_value(const Device& device);
nlohmann::ordered_json to_json_value(const DebugConfig& debug);

}  // namespace ostrel32::config
