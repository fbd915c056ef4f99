#pragma once
// The records that the back end sends to the page: the session record with the versions
// and the INI file being edited, one connected interface of a scan, and one changed
// device.
//
// JSON: keys in lower camel case in field order; every key is always written, an absent
// optional value as null.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/records.hpp"

namespace ostedit {

using Json = nlohmann::ordered_json;

// The program's version as the page shows it.
inline constexpr const char* program_version = "6.1.0.18";

// Versions of the RP1210 library and of the driver library.
struct ApiInfo {
    std::optional<std::string> dll_version;
    std::optional<std::string> ostbus_version;

    friend bool operator==(const ApiInfo&, const ApiInfo&) = default;
};

// The INI file being edited.
struct ConfigInfo {
    std::string config_file;             // the path as shown to the user
    bool exists = false;                 // the path named an existing entry, or a load succeeded
    std::optional<std::string> version;  // Version of the vendor section, as last loaded
    bool valid = false;                  // the last load succeeded
    bool modified = false;               // edited since the last successful load or save
    // Why the last load of an existing file failed, in the reader's words; absent when it
    // succeeded, when the file does not exist (saving creates it), and after a save.
    std::optional<std::string> load_error;

    friend bool operator==(const ConfigInfo&, const ConfigInfo&) = default;
};

// What the page shows about the session. A new record has the program's version and
// neither the versions of the libraries nor a file.
struct SessionData {
    std::string version = program_version;
    std::string platform = "windows";
    bool full_screen_mode = false;
    std::optional<ApiInfo> api_info;
    std::optional<ConfigInfo> config_info;

    friend bool operator==(const SessionData&, const SessionData&) = default;
};

// One connected interface as the scan reports it.
struct ConnectedDevice {
    std::string device_name;
    std::string device_ean;           // empty when the interface reports none
    std::uint64_t serial_number = 0;  // 0 when none
    std::uint32_t channel_count = 0;  // 0 when none

    friend bool operator==(const ConnectedDevice&, const ConnectedDevice&) = default;
};

// Payload of "device-changed".
struct DeviceChangedPayload {
    std::uint32_t device_index = 0;
    ostrel32::config::Device device;
};

Json to_json(const ApiInfo& info);
Json to_json(const ConfigInfo& info);
Json to_json(const SessionData& session);
Json to_json(const ConnectedDevice& device);
Json to_json(const DeviceChangedPayload& payload);

// A grouped Device as a ConnectedDevice: absent values become the empty text or 0.
ConnectedDevice to_connected_device(const ostrel32::config::Device& device);

}  // namespace ostedit
