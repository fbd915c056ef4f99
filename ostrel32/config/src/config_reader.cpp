/*
 * Finds the vendor INI file, turns its sections into typed records with cross-checked ids, and
 * separately turns one device's parameter text into channel criteria. read_vendor_config loads the
 * document and hands each section, chosen by its name, to a section function that draws its values
 * through SectionReader; the first failure travels back unchanged as the result. Id lists are
 * compared only after all sections are read, so the order of sections in the file does not matter.
 * parse_device_params is not part of that validation: a file can be valid and still hold a
 * DeviceParams value that it refuses.
 */
#include "config/config_reader.hpp"

#include <filesystem>
#include <string_view>

#include "config/ini_document.hpp"
#include "platform/system.hpp"
#include "platform/utf8.hpp"
#include "text.hpp"

namespace ostrel32::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view local_file_name = "ostrel_ostrel32.ini";
constexpr std::string_view file_name = "ostrel32.ini";
constexpr std::string_view device_prefix = "DeviceInformation";
constexpr std::string_view protocol_prefix = "ProtocolInformation";

auto error(std::string message) { return ost::fail(config_error_code, std::move(message)); }

// Reads the keys of one section in table order; the first failure ends the read.
class SectionReader {
public:
    explicit SectionReader(const IniSection& section) : section_(section) {}

    // Only an absent key is an error here; a key with an empty value succeeds with empty text.
    ost::Result<std::string> text(std::string_view key) const {
        auto value = section_.get(key);
        if (!value) return error(fmt_missing(key));
        return std::move(*value);
    }

    // Keeps two failures apart: an absent key passes on "Missing <key>", a value that `parse`
    // refuses becomes "Failed to parse <key>". The cast to T checks nothing, so `parse` must
    // itself return only values that fit T.
    template <typename T, typename Parse>
    ost::Result<T> number(std::string_view key, Parse parse) const {
        auto value = text(key);
        if (!value) return ost::fail(std::move(value).error());
        auto parsed = parse(std::string_view(*value));
        if (!parsed) return error(fmt_failed(key));
        return static_cast<T>(*parsed);
    }

    // Splits at commas and trims each item before parsing. With skip_empty, "1, 2,,3" gives 1, 2,
    // 3 and an empty value gives an empty list; without it, each empty item goes to `parse` like
    // any other. One refused item fails the whole list.
    template <typename T, typename Parse>
    ost::Result<std::vector<T>> list(std::string_view key, Parse parse, bool skip_empty) const {
        auto value = text(key);
        if (!value) return ost::fail(std::move(value).error());
        std::vector<T> items;
        std::string_view rest = *value;
        for (;;) {
            const auto comma = rest.find(',');
            // Without a further comma the count is npos, so substr takes all that remains as the
            // last item.
            const auto item = text::trim(rest.substr(0, comma));
            if (!(item.empty() && skip_empty)) {
                auto parsed = parse(item);
                if (!parsed) return error(fmt_failed(key));
                items.push_back(static_cast<T>(*parsed));
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return items;
    }

private:
    static std::string fmt_missing(std::string_view key) { return "Missing " + std::string(key); }
    static std::string fmt_failed(std::string_view key) { return "Failed to parse " + std::string(key); }

    // Held by reference: the section must outlive the reader.
    const IniSection& section_;
};

// Stores the value of a result in `target`, or returns its error from the enclosing function,
// which must itself return an ost::Result. `expr` is evaluated once. Commas in it must stand
// inside parentheses, or the preprocessor takes them as separating macro arguments.
#define OST_TRY_ASSIGN(target, expr)                          \
    do {                                                      \
        auto ost_try_result = (expr);                         \
        if (!ost_try_result) return ost::fail(std::move(ost_try_result).error()); \
        target = std::move(*ost_try_result);                  \
    } while (false)

const auto u32 = [](std::string_view s) { return text::parse_u32(s); };
const auto u8 = [](std::string_view s) { return text::parse_u8(s); };

// The order of the reads decides which message a file with several faults gets, so moving a line
// changes the reported error.
ost::Result<VendorInfo> read_vendor_section(const IniSection& section) {
    SectionReader r(section);
    VendorInfo v;
    OST_TRY_ASSIGN(v.rp1210, r.text("RP1210"));
    if (v.rp1210 != "C") return error("RP1210 version mismatch");
    OST_TRY_ASSIGN(v.version, r.text("Version"));
    OST_TRY_ASSIGN(v.message_string, r.text("MessageString"));
    OST_TRY_ASSIGN(v.error_string, r.text("ErrorString"));
    OST_TRY_ASSIGN(v.timestamp_weight, r.number<std::uint32_t>("TimestampWeight", u32));
    std::string auto_detect;
    OST_TRY_ASSIGN(auto_detect, r.text("AutoDetectCapable"));
    // Any text other than "yes", in whatever case, reads as false and is not an error; CANAutoBaud
    // below treats "true" the same way.
    v.auto_detect_capable = text::ascii_lower(auto_detect) == "yes";
    // A number is tried first; the word DEBUG in any case then stands for level 1000.
    OST_TRY_ASSIGN(v.debug_level, r.number<std::int32_t>("DebugLevel", [](std::string_view s) {
        auto level = text::parse_i32(s);
        if (!level && text::ascii_upper(s) == "DEBUG") level = 1000;
        return level;
    }));
    // At level -1 the three debug file keys are not even looked up, so they may be missing or
    // malformed; at any other level, 0 included, all three are required.
    if (v.debug_level != -1) {
        OST_TRY_ASSIGN(v.debug_file, r.text("DebugFile"));
        OST_TRY_ASSIGN(v.debug_file_size, r.number<std::uint32_t>("DebugFileSize", u32));
        OST_TRY_ASSIGN(v.debug_mode, r.number<std::uint32_t>("DebugMode", u32));
    }
    OST_TRY_ASSIGN(v.number_of_rtscts_sessions, r.number<std::uint32_t>("NumberOfRTSCTSSessions", u32));
    OST_TRY_ASSIGN(v.can_formats_supported, r.list<std::uint8_t>("CANFormatsSupported", u8, false));
    OST_TRY_ASSIGN(v.j1939_formats_supported, r.list<std::uint8_t>("J1939FormatsSupported", u8, false));
    OST_TRY_ASSIGN(v.j1939_addresses, r.number<std::uint32_t>("J1939Addresses", u32));
    std::string auto_baud;
    OST_TRY_ASSIGN(auto_baud, r.text("CANAutoBaud"));
    v.can_auto_baud = text::ascii_lower(auto_baud) == "true";
    // Empty items are skipped here, so a file without devices can be valid as long as the key
    // itself exists.
    OST_TRY_ASSIGN(v.devices, r.list<std::uint32_t>("Devices", u32, true));
    OST_TRY_ASSIGN(v.protocols, r.list<std::uint32_t>("Protocols", u32, false));
    return v;
}

// The id is read as the section states it; read_vendor_config compares it with the number in the
// section's name.
ost::Result<DeviceInfo> read_device_section(const IniSection& section) {
    SectionReader r(section);
    DeviceInfo d;
    OST_TRY_ASSIGN(d.device_id, r.number<std::uint32_t>("DeviceID", u32));
    OST_TRY_ASSIGN(d.device_description, r.text("DeviceDescription"));
    OST_TRY_ASSIGN(d.device_name, r.text("DeviceName"));
    OST_TRY_ASSIGN(d.device_params, r.text("DeviceParams"));
    OST_TRY_ASSIGN(d.multi_can_channels, r.number<std::uint32_t>("MultiCANChannels", u32));
    OST_TRY_ASSIGN(d.multi_j1939_channels, r.number<std::uint32_t>("MultiJ1939Channels", u32));
    OST_TRY_ASSIGN(d.multi_iso15765_channels, r.number<std::uint32_t>("MultiISO15765Channels", u32));
    return d;
}

ost::Result<ProtocolInfo> read_protocol_section(const IniSection& section) {
    SectionReader r(section);
    ProtocolInfo p;
    OST_TRY_ASSIGN(p.protocol_string, r.text("ProtocolString"));
    OST_TRY_ASSIGN(p.protocol_description, r.text("ProtocolDescription"));
    OST_TRY_ASSIGN(p.protocol_speed, r.text("ProtocolSpeed"));
    OST_TRY_ASSIGN(p.protocol_params, r.text("ProtocolParams"));
    OST_TRY_ASSIGN(p.devices, r.list<std::uint32_t>("Devices", u32, true));
    return p;
}

}  // namespace

std::string config_path() {
    std::error_code ec;
    const fs::path local{std::string(local_file_name)};
    // The error_code overloads keep a file system failure from throwing; any failure here or in
    // canonical falls through to the Windows directory.
    if (fs::exists(fs::status(local, ec)) && !ec) {
        auto canonical = fs::canonical(local, ec);
        if (!ec) return text::path_to_text(canonical);
    }
    fs::path dir;
    try {
        dir = platform::windows_directory();
    } catch (...) {
        dir.clear();
    }
    // Without a Windows directory the bare file name is returned, which resolves against the
    // current directory.
    if (dir.empty()) return std::string(file_name);
    return text::path_to_text(dir / std::string(file_name));
}

// Nothing in `config` is cleared first, so pass a new record: device or protocol ids left from an
// earlier read would be reported as duplicates, and an earlier `valid` would survive a failure.
ost::Status read_vendor_config(VendorConfig& config, const std::string& path) {
    config.path = path;

    fs::path file;
    try {
        // Going through u8string makes the path decode the bytes as UTF-8 instead of the
        // platform's narrow encoding; a failed conversion throws and becomes an ordinary error
        // below.
        file = fs::path(std::u8string(path.begin(), path.end()));
    } catch (...) {
        return error("Failed to read INI file: the path is not valid text");
    }
    // The message says why: the line of a syntax error, or the system's reason that the
    // file could not be read (missing, permission denied, ...).
    auto doc = IniDocument::load(file);
    if (!doc) {
        const bool syntax = doc.error().kind == IniDocument::LoadError::Kind::Syntax;
        return error(std::string(syntax ? "Failed to parse INI file: " : "Failed to read INI file: ") +
                     doc.error().message);
    }

    for (const auto& section : doc->sections()) {
        // Entries before the first header belong to no record and are ignored, as are sections
        // whose names match none of the branches below.
        if (!section.name) continue;
        const std::string& name = *section.name;
        if (name == "VendorInformation") {
            auto vendor = read_vendor_section(section);
            if (!vendor) return ost::fail(std::move(vendor).error());
            config.vendor = std::move(*vendor);
        } else if (text::starts_with(name, device_prefix)) {
            // What follows the prefix must be the id: "DeviceInformation3" gives 3, which the
            // section's DeviceID must repeat.
            const auto id = text::parse_u32(std::string_view(name).substr(device_prefix.size()));
            if (!id) return error("Invalid DeviceInformation section name");
            auto device = read_device_section(section);
            if (!device) return ost::fail(std::move(device).error());
            if (device->device_id != *id) return error("DeviceID does not match section ID");
            // emplace keeps the first record when the id is already taken, and the false in
            // `second` reports the clash.
            if (!config.devices.emplace(*id, std::move(*device)).second) {
                return error("Duplicate DeviceInformation");
            }
        } else if (text::starts_with(name, protocol_prefix)) {
            const auto id = text::parse_u32(std::string_view(name).substr(protocol_prefix.size()));
            if (!id) return error("Invalid ProtocolInformation section name");
            auto protocol = read_protocol_section(section);
            if (!protocol) return ost::fail(std::move(protocol).error());
            if (!config.protocols.emplace(*id, std::move(*protocol)).second) {
                return error("Duplicate ProtocolInformation");
            }
        }
    }

    if (!config.vendor) return error("VendorInformation section not found");
    // The check runs one way: a listed id needs its section, while a section that the vendor list
    // does not name is accepted.
    for (auto id : config.vendor->devices) {
        if (!config.devices.count(id)) return error("Device ID in vendor info not found in DeviceInformation sections");
    }
    if (config.protocols.empty()) return error("No ProtocolInformation sections found");
    for (auto id : config.vendor->protocols) {
        if (!config.protocols.count(id)) {
            return error("Protocol ID in vendor info not found in ProtocolInformation sections");
        }
    }
    // Set only after every check has passed, so a new record that met a failure stays not valid.
    config.valid = true;
    return {};
}

// The values are views into `params`, so its text must outlive the items; the keys are copies. For
// example, "ean=1-2, Chan = 3,,x" gives EAN with "1-2", CHAN with "3", and X without a value.
std::vector<DeviceParamItem> device_param_items(std::string_view params) {
    std::vector<DeviceParamItem> items;
    for (;;) {
        const auto comma = params.find(',');
        const auto piece = text::trim(params.substr(0, comma));
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            DeviceParamItem item{text::ascii_upper(text::trim(piece.substr(0, equals))), std::nullopt};
            // Only the first '=' separates, so "A=B=C" has the value "B=C".
            if (equals != std::string_view::npos) item.value = text::trim(piece.substr(equals + 1));
            items.push_back(std::move(item));
        }
        if (comma == std::string_view::npos) break;
        params.remove_prefix(comma + 1);
    }
    return items;
}

// Unknown keys are ignored, yet they too need an '=' and a value that is not empty. When a key is
// repeated, the last one counts.
ost::Result<DeviceParams> parse_device_params(const DeviceInfo& device) {
    const auto params = text::trim(device.device_params);
    if (params.empty()) return error("Empty device parameters");

    DeviceParams result;
    for (const DeviceParamItem& item : device_param_items(params)) {
        if (!item.value) return error("Invalid device parameter format (expected KEY=VALUE)");
        const std::string_view value = *item.value;
        if (value.empty()) return error("Empty parameter value");
        if (item.key == "EAN") {
            // All characters are checked before any digit is packed, so a wrong character is
            // reported even in a value that is also too long.
            for (char c : value) {
                if (c != '-' && (c < '0' || c > '9')) return error("EAN must contain only digits and dashes");
            }
            std::uint64_t ean = 0;
            bool any = false;
            for (char c : value) {
                if (c == '-') continue;
                // Each digit shifts the value by four bits; once the top nibble is in use, another
                // shift would lose it. Sixteen digits fit, and leading zeros take no room. "12-3"
                // grows as 0x1, 0x12, 0x123.
                if (any && (ean >> 60) != 0) return error("EAN value too large");
                ean = (ean << 4) | static_cast<std::uint64_t>(c - '0');
                any = true;
            }
            // A value made only of dashes passes the character check but holds no digit.
            if (!any) return error("EAN cannot be empty");
            result.ean = ean;
        } else if (item.key == "SERIAL") {
            auto serial = text::parse_u32(value);
            if (!serial) return error("Invalid Serial value");
            result.serial = serial;
        } else if (item.key == "CHAN" || item.key == "CHANNEL") {
            auto channel = text::parse_u32(value);
            if (!channel) return error("Invalid channel value");
            result.channel = channel;
        }
    }

    // Chan picks one channel, which contradicts a CAN or J1939 count above 1; counts of 0 and 1
    // are both accepted. Without Chan, an EAN or a serial number must identify the interface.
    if (result.channel) {
        if (device.multi_can_channels > 1 || device.multi_j1939_channels > 1) {
            return error("Device with fixed Chan must not have more than 1 channel");
        }
    } else if (!result.ean && !result.serial) {
        return error("Device parameters must specify at least Chan, EAN, or Serial");
    }
    // The counts come from the device section's own keys, not from the DeviceParams text.
    result.multi_can_channels = device.multi_can_channels;
    result.multi_j1939_channels = device.multi_j1939_channels;
    return result;
}

}  // namespace ostrel32::config
