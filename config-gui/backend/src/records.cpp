/*
 * Turns the back end's records into JSON objects, and a device of the configuration into the
 * smaller record of a connected device. An absent optional value becomes null while its key stays,
 * so an object has the same keys whatever is known. The session's object is built from the others:
 * its nested records go through their own conversions here.
 */
#include "ostedit/records.hpp"

namespace ostedit {

namespace {

// The type of the value picks the to_json overload, so one helper serves each kind of nested
// record.
template <typename T>
Json optional_value(const std::optional<T>& value) {
    if (!value) return nullptr;
    return to_json(*value);
}

Json optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

Json to_json(const ApiInfo& info) {
    Json j = Json::object();
    j["dllVersion"] = optional_text(info.dll_version);
    j["ostbusVersion"] = optional_text(info.ostbus_version);
    return j;
}

Json to_json(const ConfigInfo& info) {
    Json j = Json::object();
    j["configFile"] = info.config_file;
    j["exists"] = info.exists;
    j["version"] = optional_text(info.version);
    j["valid"] = info.valid;
    j["modified"] = info.modified;
    j["loadError"] = optional_text(info.load_error);
    return j;
}

Json to_json(const SessionData& session) {
    Json j = Json::object();
    j["version"] = session.version;
    j["platform"] = session.platform;
    j["fullScreenMode"] = session.full_screen_mode;
    j["apiInfo"] = optional_value(session.api_info);
    j["configInfo"] = optional_value(session.config_info);
    return j;
}

Json to_json(const ConnectedDevice& device) {
    Json j = Json::object();
    j["deviceName"] = device.device_name;
    j["deviceEan"] = device.device_ean;
    j["serialNumber"] = device.serial_number;
    j["channelCount"] = device.channel_count;
    return j;
}

Json to_json(const DeviceChangedPayload& payload) {
    Json j = Json::object();
    j["deviceIndex"] = payload.device_index;
    j["device"] = ostrel32::config::to_json_value(payload.device);
    return j;
}

// The record has no way to say "absent": a missing EAN becomes an empty text, a missing serial
// number or channel count becomes 0.
ConnectedDevice to_connected_device(const ostrel32::config::Device& device) {
    return ConnectedDevice{device.name, device.ean.value_or(std::string()), device.serial.value_or(0),
                           device.channel_count.value_or(0)};
}

}  // namespace ostedit
