/*
 * Turns driver status codes and errors into readable text. A status prints as its symbolic name
 * where the table has one and as its number otherwise, and an error combines that with its message
 * in quotes.
 */
#include "ostbus/driver_status.hpp"

#include <array>

namespace ostbus {
namespace {

// Indexed by value + 49.
constexpr std::array<std::string_view, 50> status_names = {
    "obERR__RESERVED",
    "obERR_IO_NO_VALID_CONFIG",
    "obERR_IO_PENDING",
    "obERR_IO_CONFIG_CHANGED",
    "obERR_IO_NOT_CONFIRMED",
    "obERR_IO_WRONG_PIN_TYPE",
    "obERR_BUFFER_TOO_SMALL",
    "obERR_PROGRAM_CONTAINER_FORMAT",
    "obERR_PROGRAM_CONTAINER_VERSION",
    "obERR_PROGRAM_WRONG_VERSION",
    "obERR_PROGRAM_FAIL",
    "obERR_STORAGE_FAIL",
    "obERR_CONFIG",
    "obERR_CRC",
    "obERR_DISK",
    "obERR_HOST_FILE",
    "obERR_DEVICE_FILE",
    "obERR_NOT_IMPLEMENTED",
    "obERR_NO_ACCESS",
    "obERR_INTERNAL",
    "obERR_LICENSE",
    "obERR_REGISTRY",
    "obERR_RESERVED_7",
    "obERR_NOCARD",
    "obERR_NOCONFIGMGR",
    "obERR_DRIVERFAILED",
    "obERR_DRIVERLOAD",
    "obERR_RESERVED_2",
    "obERR_RESERVED_6",
    "obERR_RESERVED_5",
    "obERR_NOT_SUPPORTED",
    "obERR_DYNAINIT",
    "obERR_DYNALIB",
    "obERR_DYNALOAD",
    "obERR_HARDWARE",
    "obERR_RESERVED_1",
    "obERR_TXBUFOFL",
    "obERR_DRIVER",
    "obERR_INIFILE",
    "obERR_INVHANDLE",
    "obERR_NOHANDLES",
    "obERR_NOTINITIALIZED",
    "obERR_TIMEOUT",
    "obERR_INTERRUPTED",
    "obERR_NOCHANNELS",
    "obERR_NOMEM",
    "obERR_NOTFOUND",
    "obERR_NOMSG",
    "obERR_PARAM",
    "obOK",
};

}  // namespace

// Codes run from 0 down to -49 and are shifted to index the table: 0 reads entry 49, "obOK", and
// -1 reads entry 48, "obERR_PARAM". Any other value gives an empty view, which to_string takes as
// the sign to print the number.
std::string_view DriverStatus::name() const {
    if (value > 0 || value < -49) return {};
    return status_names[static_cast<std::size_t>(value + 49)];
}

std::string to_string(DriverStatus status) {
    const std::string_view name = status.name();
    if (!name.empty()) return std::string(name);
    return fmt::format("DriverStatus({})", status.value);
}

// Wraps the text in double quotes and escapes quotes, backslashes and control characters, so the
// result stays on one line. Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text
// intact.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // The cast matters where char is signed: UTF-8 bytes would be negative there and
                // count as control characters.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_string(const OstbusError& error) {
    return fmt::format("OstbusError {{ status: {}, message: {} }}", to_string(error.status), quoted(error.message));
}

}  // namespace ostbus
