#include "config/device_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/config_reader.hpp"
#include "file_io.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"
#include "text.hpp"

namespace ostrel32::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view vendor_section_name = "VendorInformation";
constexpr std::string_view device_prefix = "DeviceInformation";
constexpr std::string_view protocol_prefix = "ProtocolInformation";
constexpr std::string_view debug_not_stored =
    "Nothing was written: the configuration file has no VendorInformation section to hold the debug settings";

bool is_vendor(const IniSection& s) { return s.name && *s.name == vendor_section_name; }
bool is_device(const IniSection& s) { return s.name && text::starts_with(*s.name, device_prefix); }
bool is_protocol(const IniSection& s) { return s.name && text::starts_with(*s.name, protocol_prefix); }

// Text that one value of the file can hold: UTF-8 without a carriage return or line feed.
// The writer quotes what the reader would otherwise trim or unquote, so any such text reads
// back as it was written, control characters included, and a text read from a file is
// written back as it was (unless quotes in the file kept a carriage return in it). A line
// break cannot be held: the reader ends the line at a line feed, and a carriage return
// ends a line for many other readers of INI files (and for the editors people fix this
// file with), which would then see the rest as an entry of its own.
bool storable_value_text(std::string_view s) {
    return platform::utf8::valid(s) && s.find_first_of("\r\n") == std::string_view::npos;
}

std::string device_params(const Device& d) {
    std::vector<std::string> tokens;
    if (d.ean) tokens.push_back("EAN=" + *d.ean);
    if (d.serial) tokens.push_back(fmt::format("Serial={}", *d.serial));
    if (d.channel) tokens.push_back(fmt::format("Chan={}", *d.channel));
    return fmt::format("{}", fmt::join(tokens, ","));
}

ConfigError io_error(std::string_view what, const std::error_code& ec) {
    return ConfigError{file_io::is_permission_denied(ec) ? ConfigError::PermissionDenied : ConfigError::Io,
                       fmt::format("{}: {}", what, file_io::error_text(ec))};
}

ConfigError io_error(std::string_view what, const file_io::WriteError& error) {
    ConfigError result = io_error(what, error.code);
    result.message = fmt::format("{}: {}", what, file_io::error_text(error));
    return result;
}

void apply_devices(IniDocument& doc, const std::vector<Device>& devices) {
    auto& sections = doc.sections();
    std::erase_if(sections, [](const IniSection& s) { return is_device(s); });

    const auto ids = device_ids(devices.size());
    const auto id_list = fmt::format("{}", fmt::join(ids, ","));
    for (auto& section : sections) {
        if (is_vendor(section) || is_protocol(section)) section.set("Devices", id_list);
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        auto& section = doc.add_section(fmt::format("{}{}", device_prefix, i + 1));
        const auto count = fmt::format("{}", d.channel_count.value_or(1));
        section.set("DeviceID", ids[i]);
        section.set("DeviceDescription", d.name + ", USB");
        section.set("DeviceName", d.name);
        section.set("DeviceParams", device_params(d));
        section.set("MultiCANChannels", count);
        section.set("MultiJ1939Channels", count);
        section.set("MultiISO15765Channels", "0");
    }
}

void complete_vendor_keys(IniDocument& doc) {
    for (auto& section : doc.sections()) {
        if (!is_vendor(section)) continue;
        if (!section.find("Name")) section.set("Name", std::string(vendor_name));
        for (const char* key : {"Address1", "City", "Country", "Telephone", "VendorURL"}) {
            if (!section.find(key)) section.set(key, "");
        }
    }
}

void apply_debug(IniDocument& doc, const DebugConfig& debug) {
    for (auto& section : doc.sections()) {
        if (!is_vendor(section)) continue;
        if (debug.level) section.set("DebugLevel", fmt::format("{}", *debug.level));
        if (debug.file) section.set("DebugFile", *debug.file);
        if (debug.max_size) section.set("DebugFileSize", fmt::format("{}", *debug.max_size));
        if (debug.mode) section.set("DebugMode", *debug.mode == LogMode::Append ? "1" : "0");

        // The library reads the other three debug keys whenever DebugLevel is not -1. A file
        // that lacked them (or held values it cannot read) while the level was -1 gets
        // neutral values, so that turning the log on never makes the file invalid: an empty
        // file name keeps the log off.
        if (debug.level && *debug.level != -1) {
            if (!section.find("DebugFile")) section.set("DebugFile", "");
            for (const char* key : {"DebugFileSize", "DebugMode"}) {
                const auto value = section.get(key);
                if (!value || !text::parse_u32(*value)) section.set(key, "0");
            }
        }
    }
}

// The refusal of a file `content_size` bytes long that its readers would refuse for its
// size, naming the entry of `doc` that takes the most room (the one to shorten).
ConfigError too_large_error(const IniDocument& doc, std::size_t content_size) {
    const IniSection* longest_section = nullptr;
    const IniEntry* longest = nullptr;
    std::size_t longest_size = 0;
    for (const auto& section : doc.sections()) {
        for (const auto& entry : section.entries) {
            const std::size_t size = entry.line.empty() ? entry.key.size() + 1 + entry.value.size() : entry.line.size();
            if (!longest || size > longest_size) {
                longest_section = &section;
                longest = &entry;
                longest_size = size;
            }
        }
    }
    const std::string where = longest_section && longest_section->name
                                  ? fmt::format("{} in section {}", longest->key, *longest_section->name)
                                  : longest ? fmt::format("{} before the first section", longest->key) : "the file";
    return ConfigError{ConfigError::Message,
                       fmt::format("Nothing was written: the configuration file would be {} bytes, more than the {} MiB "
                                   "its readers accept; {} alone takes {} bytes",
                                   content_size, file_io::max_file_size / (1024 * 1024), where, longest_size)};
}

}  // namespace

ost::Result<fs::path> default_config_path() {
    fs::path dir;
    try {
        dir = platform::windows_directory();
    } catch (...) {
        dir.clear();
    }
    if (dir.empty()) return ost::fail(config_error_code, "Could not find Windows directory");
    return dir / "ostrel32.ini";
}

bool validate_device(const Device& device) {
    const bool channel_rule = (device.channel && device.channel_count) ? *device.channel_count == 1
                                                                       : (device.channel.has_value() != device.channel_count.has_value());
    if (!channel_rule) return false;
    if (device.ean) {
        bool any_digit = false;
        for (char c : *device.ean) {
            if (c == '-') continue;
            if (c < '0' || c > '9') return false;
            any_digit = true;
        }
        if (!any_digit) return false;
    }
    return storable_value_text(device.name);
}

ost::Result<void, ConfigError> write_config(const Config& config, const fs::path& target,
                                            const std::optional<fs::path>& template_path, VendorKeys vendor_keys) {
    try {
        if (config.devices) {
            const auto& devices = *config.devices;
            for (std::size_t i = 0; i < devices.size(); ++i) {
                if (!validate_device(devices[i])) {
                    // Its place in the list tells the device apart from others of the same
                    // name, and characters a dialog would not draw are spelt out.
                    return ost::fail(ConfigError{ConfigError::Message,
                                                 fmt::format("Invalid device configuration for {} (device {} of {})",
                                                             text::visible(devices[i].name), i + 1, devices.size())});
                }
            }
        }
        if (config.debug && config.debug->file && !storable_value_text(*config.debug->file)) {
            return ost::fail(ConfigError{ConfigError::Message, "Invalid debug log file name"});
        }
        if (!config.devices && !config.debug) return {};

        std::error_code ec;
        const bool target_known = fs::exists(fs::status(target, ec)) && !ec;
        const fs::path source = target_known ? target : template_path.value_or(target);

        auto loaded = IniDocument::load(source);
        if (!loaded) {
            const auto& e = loaded.error();
            if (e.kind == IniDocument::LoadError::Kind::Syntax) {
                return ost::fail(ConfigError{ConfigError::Message, fmt::format("Failed to parse configuration file: {}", e.message)});
            }
            if (e.system) return ost::fail(io_error("Failed to read configuration file", e.system));
            return ost::fail(ConfigError{ConfigError::Io, fmt::format("Failed to read configuration file: {}", e.message)});
        }
        IniDocument doc = std::move(*loaded);
        // The debug keys live in the vendor section only: a file without one cannot hold
        // them, and the caller learns it (with nothing written) rather than believing them
        // stored.
        if (config.debug && *config.debug != DebugConfig{} &&
            std::none_of(doc.sections().begin(), doc.sections().end(), is_vendor)) {
            return ost::fail(ConfigError{ConfigError::Message, std::string(debug_not_stored)});
        }

        if (config.devices) apply_devices(doc, *config.devices);
        if (config.debug) apply_debug(doc, *config.debug);
        if (vendor_keys == VendorKeys::Complete) complete_vendor_keys(doc);

        // Nothing is written that the readers of the file would refuse.
        const std::string content = doc.serialize();
        if (file_io::too_large(content.size())) return ost::fail(too_large_error(doc, content.size()));
        auto written = file_io::replace_file(target, content);
        if (!written) return ost::fail(io_error("Failed to write configuration file", written.error()));
        return {};
    } catch (const std::bad_alloc&) {
        return ost::fail(ConfigError{ConfigError::Io, "Failed to write configuration file: out of memory"});
    } catch (const std::exception& e) {
        return ost::fail(ConfigError{ConfigError::Io, fmt::format("Failed to write configuration file: {}", e.what())});
    }
}

ost::Result<Config> read_config(const fs::path& file) {
    try {
        // A device, pipe, folder or oversized file is refused before the library's check,
        // which would only say that it failed.
        if (const std::error_code refused = file_io::refusal(file)) {
            return ost::fail(config_error_code,
                             fmt::format("Failed to read configuration file: {}", file_io::error_text(refused)));
        }
        VendorConfig vendor;
        auto valid = read_vendor_config(vendor, text::path_to_text(file));
        if (!valid) return ost::fail(std::move(valid).error());

        auto loaded = IniDocument::load(file);
        if (!loaded) {
            return ost::fail(config_error_code, loaded.error().kind == IniDocument::LoadError::Kind::Syntax
                                                   ? "Failed to parse configuration file"
                                                   : "Failed to read configuration file");
        }
        const auto& sections = loaded->sections();

        // The library takes its values from the last vendor section; so does this.
        const IniSection* vendor_section = nullptr;
        for (const auto& s : sections) {
            if (is_vendor(s)) vendor_section = &s;
        }
        if (!vendor_section) return ost::fail(config_error_code, "VendorInformation section is missing from configuration file");

        DebugConfig debug;
        if (auto v = vendor_section->get("DebugLevel")) debug.level = text::parse_i32(*v);
        debug.file = vendor_section->get("DebugFile");
        if (auto v = vendor_section->get("DebugFileSize")) debug.max_size = text::parse_u32(*v);
        if (auto v = vendor_section->get("DebugMode")) {
            if (*v == "0") debug.mode = LogMode::Replace;
            if (*v == "1") debug.mode = LogMode::Append;
        }

        std::vector<Device> devices;
        for (const auto& s : sections) {
            if (!is_device(s)) continue;
            const auto number = text::parse_u32(std::string_view(*s.name).substr(device_prefix.size()));
            if (!number) return ost::fail(config_error_code, "Invalid DeviceInformation section name");
            const auto params = s.get("DeviceParams");
            if (!params) return ost::fail(config_error_code, fmt::format("DeviceParams is missing for device {}", *number));

            Device d;
            d.name = s.get("DeviceName").value_or(std::string());
            // Read as the library reads it (any letter case, blanks around the items, a
            // later item replacing an earlier one), but leniently: a value that the
            // library would refuse is left absent rather than failing the whole file.
            for (const DeviceParamItem& item : device_param_items(*params)) {
                if (!item.value) continue;
                if (item.key == "EAN") {
                    d.ean = std::string(*item.value);
                } else if (item.key == "SERIAL") {
                    d.serial = text::parse_u64(*item.value);
                } else if (item.key == "CHAN" || item.key == "CHANNEL") {
                    d.channel = text::parse_u32(*item.value);
                }
            }
            if (auto v = s.get("MultiCANChannels")) {
                d.channel_count = text::parse_u32(*v);
            } else if (auto w = s.get("MultiJ1939Channels")) {
                d.channel_count = text::parse_u32(*w);
            }
            devices.push_back(std::move(d));
        }
        return Config{std::move(devices), std::move(debug)};
    } catch (const std::exception& e) {
        return ost::fail(config_error_code, fmt::format("Failed to read configuration file: {}", e.what()));
    }
}

std::vector<std::string> device_ids(std::size_t count) {
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t i = 1; i <= count; ++i) ids.push_back(std::to_string(i));
    return ids;
}

std::vector<std::string> device_section_names(const IniDocument& doc) {
    std::vector<std::string> names;
    for (const auto& s : doc.sections()) {
        if (is_device(s)) names.push_back(*s.name);
    }
    return names;
}

std::vector<std::string> protocol_section_names(const IniDocument& doc) {
    std::vector<std::string> names;
    for (const auto& s : doc.sections()) {
        if (is_protocol(s)) names.push_back(*s.name);
    }
    return names;
}

}  // namespace ostrel32::config
