#pragma once
// Moves the editable configuration into and out of the vendor INI file.
//
// write_config rewrites the device sections, the Devices lists of the vendor and protocol
// sections and the debug keys; every other entry keeps its original line byte for byte.
// The file it writes from a valid file is again valid for the library's reader, with the
// devices numbered 1 to n in list order. A failed write leaves the target as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini_document.hpp"
#include "config/records.hpp"
#include "platform/result.hpp"

namespace ostrel32::config {

struct ConfigError {
    enum Kind {
        Message,           // invalid input or an unparsable file
        Io,                // an input or output failure other than a refused permission
        PermissionDenied,  // an input or output failure refused for lack of permission
        Driver,            // a failure of the driver library (automatic configuration)
    };
    Kind kind = Message;
    std::string message;

    friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// "ostrel32.ini" in the system Windows directory, or "Could not find Windows directory".
ost::Result<std::filesystem::path> default_config_path();

// Whether a device may be written: it names one channel or a number of channels, its EAN
// (if any) is digits and dashes, and its name is UTF-8 without a line break (carriage
// return or line feed), so that it reads back as written.
bool validate_device(const Device& device);

// What write_config does with the vendor keys that RP1210 client programs list beside
// those the library reads (`Name`, `Address1`, `City`, `Country`, `Telephone`,
// `VendorURL`): leave them as they are, or add those the vendor section lacks, `Name`
// with the vendor's name and the others empty (the automatic configuration does, so
// that every file it writes names its vendor).
enum class VendorKeys { Keep, Complete };

// The vendor's name that a file gets where it has none.
inline constexpr std::string_view vendor_name = "Ostrel";

// Writes `config` into `target`. The source is the target when it exists, else the
// template when one is given.
ost::Result<void, ConfigError> write_config(const Config& config, const std::filesystem::path& target,
                                            const std::optional<std::filesystem::path>& template_path = std::nullopt,
                                            VendorKeys vendor_keys = VendorKeys::Keep);

// Reads the editable configuration from a file that the library's reader accepts; both
// parts of the result are present.
ost::Result<Config> read_config(const std::filesystem::path& file);

// The device ids "1" to "n".
std::vector<std::string> device_ids(std::size_t count);
// The names of all sections starting with DeviceInformation / ProtocolInformation, in
// file order.
std::vector<std::string> device_section_names(const IniDocument& doc);
std::vector<std::string> protocol_section_names(const IniDocument& doc);

}  // namespace ostrel32::config
