// The page's commands: each locks the states it needs, changes them, sends the events
// that report the change while the lock is held, and answers a result or an error text.

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/device_config.hpp"
#include "config/enumerate.hpp"
#include "ostedit/version_probe.hpp"
#include "ostedit/backend.hpp"

namespace ostedit {

namespace fs = std::filesystem;
using ostrel32::config::Config;
using ostrel32::config::ConfigError;
using ostrel32::config::DebugConfig;
using ostrel32::config::Device;

namespace {

constexpr const char* no_devices = "No device configuration found";
constexpr const char* no_debug = "No debug config found";

Json device_list_json(const Config& config) {
    // No list and an empty list are kept apart: unset devices become null, while a list emptied by
    // remove_device becomes an empty array.
    if (!config.devices) return nullptr;
    Json list = Json::array();
    for (const Device& device : *config.devices) list.push_back(ostrel32::config::to_json_value(device));
    return list;
}

Json debug_json(const Config& config) {
    if (!config.debug) return nullptr;
    return ostrel32::config::to_json_value(*config.debug);
}

ost::Unexpected<ost::Error> out_of_bounds(std::uint64_t index, std::size_t length) {
    return ost::fail(-1, fmt::format("Device index {} out of bounds ({} devices)", index, length));
}

fs::path path_of(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// The connected interfaces (those with an EAN), one device per interface.
ost::Result<std::vector<Device>> grouped_channels() {
    // autoconfigure_devices gets here with config locked, so code that holds the driver mutex must
    // not go on to lock config.
    std::lock_guard setup(driver_setup_mutex());  // not while the version probe runs
    auto channels = ostrel32::config::enumerate_channels(false);
    if (!channels) return ost::fail(std::move(channels).error());
    return ostrel32::config::group_channels(std::move(*channels));
}

}  // namespace

// Appends to the list, creating it when the configuration has none, and answers the new device's
// index, which is the old length: 0 for the first device, 2 when two were there.
CommandResult Backend::add_device(const Device& device) {
    std::size_t index = 0;
    {
        auto config = lock_config();
        if (!config) return ost::fail(std::move(config).error());
        Config& c = **config;
        if (!c.devices) c.devices.emplace();
        index = c.devices->size();
        c.devices->push_back(device);
        emit("device-list-changed", device_list_json(c));
    }
    if (auto marked = mark_modified(); !marked) return ost::fail(std::move(marked).error());
    return Json(static_cast<std::uint64_t>(index));
}

// Answers null; the list itself travels in the event, so the page receives it the same way as
// after a change. Without a list it answers an error and sends nothing.
CommandResult Backend::get_devices() {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    if (!(**config).devices) return ost::fail(-1, no_devices);
    emit("device-list-changed", device_list_json(**config));
    return Json(nullptr);
}

CommandResult Backend::remove_device(std::uint64_t index) {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    Config& c = **config;
    if (!c.devices) return ost::fail(-1, no_devices);
    // Compared as unsigned before the cast to a signed offset, so a huge index cannot turn into a
    // negative one.
    if (index >= c.devices->size()) return out_of_bounds(index, c.devices->size());
    c.devices->erase(c.devices->begin() + static_cast<std::ptrdiff_t>(index));
    // Config is still held here and mark_modified adds the session lock, which keeps the order of
    // config first, then session.
    if (auto marked = mark_modified(); !marked) return ost::fail(std::move(marked).error());
    emit("device-list-changed", device_list_json(c));
    return Json(nullptr);
}

CommandResult Backend::update_device(std::uint64_t index, const Device& device) {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    Config& c = **config;
    if (!c.devices) return ost::fail(-1, no_devices);
    if (index >= c.devices->size()) return out_of_bounds(index, c.devices->size());
    Device& stored = (*c.devices)[static_cast<std::size_t>(index)];
    // Replaces the whole device, not single fields, and the event reports just this entry with its
    // index instead of the full list.
    stored = device;
    emit("device-changed", to_json(DeviceChangedPayload{static_cast<std::uint32_t>(index), stored}));
    if (auto marked = mark_modified(); !marked) return ost::fail(std::move(marked).error());
    return Json(nullptr);
}

// dest_index is the position the device has afterwards. With A, B, C, D, moving 0 to 2 takes A
// out, leaving B, C, D, and inserts it at 2, giving B, C, A, D. Equal indices leave the order as
// it was.
CommandResult Backend::reorder_device(std::uint64_t src_index, std::uint64_t dest_index) {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    Config& c = **config;
    if (!c.devices) return ost::fail(-1, no_devices);
    std::vector<Device>& list = *c.devices;
    if (src_index >= list.size()) return out_of_bounds(src_index, list.size());
    if (dest_index >= list.size()) return out_of_bounds(dest_index, list.size());
    Device moved = std::move(list[static_cast<std::size_t>(src_index)]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(src_index));
    // When dest_index is the last position, it equals the length of the list shortened by the
    // erase, so the insert appends, which is still a valid place.
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(dest_index), std::move(moved));
    emit("device-list-changed", device_list_json(c));
    if (auto marked = mark_modified(); !marked) return ost::fail(std::move(marked).error());
    return Json(nullptr);
}

CommandResult Backend::get_debug_config() {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    if (!(**config).debug) return ost::fail(-1, no_debug);
    emit("debug-config-changed", debug_json(**config));
    return Json(nullptr);
}

CommandResult Backend::update_debug_config(const DebugConfig& debug) {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    Config& c = **config;
    // With no stored settings, the page's become the whole section. Otherwise they are merged, so
    // an absent field keeps its value and this command cannot clear one: sending only level leaves
    // file, max_size and mode alone.
    if (!c.debug) {
        c.debug = debug;
    } else {
        // Only the fields the page sent replace the stored ones.
        if (debug.level) c.debug->level = debug.level;
        if (debug.file) c.debug->file = debug.file;
        if (debug.max_size) c.debug->max_size = debug.max_size;
        if (debug.mode) c.debug->mode = debug.mode;
    }
    emit("debug-config-changed", debug_json(c));
    if (auto marked = mark_modified(); !marked) return ost::fail(std::move(marked).error());
    return Json(nullptr);
}

CommandResult Backend::autoconfigure_devices() {
    {
        // The channels are enumerated with the configuration locked.
        auto config = lock_config();
        // Enumeration comes before any change, so when it fails or finds nothing the current list
        // stays. Other commands that need config wait until it ends.
        if (!config) return ost::fail(std::move(config).error());
        auto devices = grouped_channels();
        if (!devices) return ost::fail(std::move(devices).error());
        if (devices->empty()) {
            return ost::fail(-1, "No connected devices found. Check the connection and try again.");
        }
        Config& c = **config;
        // The list is replaced, not merged, so devices added by hand are gone unless the
        // enumeration finds them as well.
        c.devices = std::move(*devices);  // the debug settings stay
        emit("device-list-changed", device_list_json(c));
    }
    if (auto marked = mark_modified(); !marked) return ost::fail(std::move(marked).error());
    return Json(nullptr);
}

// Only reports what is connected. It touches neither the configuration nor the session and takes
// neither lock, so the stored list stays as it is.
CommandResult Backend::scan_for_devices() {
    auto devices = grouped_channels();
    if (!devices) return ost::fail(std::move(devices).error());
    Json list = Json::array();
    for (const Device& device : *devices) list.push_back(to_json(to_connected_device(device)));
    return list;
}

// Reads the file named in the session's config_info and replaces the whole configuration, dropping
// unsaved edits. Both locks are held throughout, so no command sees a new configuration beside an
// old session. open_config_file must have set config_info before.
CommandResult Backend::load_config() {
    auto config = lock_config();
    if (!config) return ost::fail(std::move(config).error());
    auto session = lock_session();
    if (!session) return ost::fail(std::move(session).error());
    Config& c = **config;
    SessionData& s = **session;
    if (!s.config_info) return ost::fail(-1, "No config info loaded");
    // A reference into the session, so the changes made through it show in the session event sent
    // at the end.
    ConfigInfo& info = *s.config_info;

    ost::Result<Config> read = ostrel32::config::read_config(path_of(info.config_file));
    if (read) {
        c = std::move(*read);
        info.exists = true;
        info.valid = true;
        info.modified = false;
        info.load_error.reset();
        // The version is extra information: when it cannot be read it is left unset, and the load
        // still counts as good.
        auto version = externals_.read_config_version(info.config_file);
        info.version = version ? std::move(*version) : std::nullopt;
        emit("config-loaded", ostrel32::config::to_json_value(c));
        emit("device-list-changed", device_list_json(c));
        emit("debug-config-changed", debug_json(c));
        emit("session-data-changed", to_json(s));
        return Json(nullptr);
    }
    // A failed read leaves an empty configuration, not the previous one, so the window does not go
    // on showing devices that this read did not supply.
    c = Config{};
    emit("config-loaded", ostrel32::config::to_json_value(c));
    emit("device-list-changed", nullptr);
    emit("debug-config-changed", nullptr);
    info.valid = false;
    info.modified = false;
    // Whether the file is there now (it may have been deleted or put back since it was
    // last read): a missing file is what the status bar says, not a load error.
    std::error_code ec;
    const bool present = fs::exists(fs::status(path_of(info.config_file), ec));
    info.exists = present;
    // The session's reason is the command's own answer, so that the start-up load and a
    // later Revert word one failure alike.
    std::string message = fmt::format("Failed to read config: {}", read.error().message);
    info.load_error = present ? std::optional<std::string>(message) : std::nullopt;
    emit("session-data-changed", to_json(s));
    return ost::fail(-1, std::move(message));
}

// Copies the file name and the configuration under one lock after the other, never both, and
// writes from the copies. A write refused for lack of permission goes on to the elevated program;
// another error ends the command and leaves the modified mark as it was.
CommandResult Backend::save_config() {
    std::string file;
    {
        auto session = lock_session();
        if (!session) return ost::fail(std::move(session).error());
        if (!(**session).config_info) return ost::fail(-1, "No configuration file loaded");
        file = (**session).config_info->config_file;
    }
    Config copy;
    {
        auto config = lock_config();
        if (!config) return ost::fail(std::move(config).error());
        copy = **config;
    }
    // No lock is held while the file is written, nor while the elevated program runs.
    ost::Result<void, ConfigError> written = ostrel32::config::write_config(copy, path_of(file));
    if (!written) {
        if (written.error().kind != ConfigError::PermissionDenied) return ost::fail(-1, written.error().message);
        ost::Status saved = externals_.save_config_with_cli(file, copy);
        if (!saved) return ost::fail(std::move(saved).error());
    }
    // The session was unlocked during the write, so config_info is tested again before it is
    // updated.
    auto session = lock_session();
    if (!session) return ost::fail(std::move(session).error());
    if ((**session).config_info) {
        (**session).config_info->modified = false;
        (**session).config_info->load_error.reset();  // the file holds what the window shows
    }
    emit("session-data-changed", to_json(**session));
    return Json(nullptr);
}

CommandResult Backend::get_session_data() {
    auto session = lock_session();
    if (!session) return ost::fail(std::move(session).error());
    return to_json(**session);
}

CommandResult Backend::open_document(std::string_view name) {
    ost::Status opened = externals_.open_document(name);
    if (!opened) return ost::fail(std::move(opened).error());
    return Json(nullptr);
}

}  // namespace ostedit
