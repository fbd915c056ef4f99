/*
 * Carries out the commands that do not depend on the client kind and passes other numbers to the
 * client's send_command. Refusals come back as an error with an RP1210 code, plain success as 0.
 * The caller holds the client's lock and, after a reset, removes the client itself.
 */
#include "exports/common_commands.hpp"

#include "exports/result_codes.hpp"

namespace ostrel32 {
namespace {

constexpr std::uint32_t bus_type_with_connection = 3;

// The probe is a callable that outlives the connection: it is fetched while the client still has
// its device and run after the disconnect.
ost::Result<std::uint16_t> reset_device(ProtocolClient& client) {
    // Take the channel's identity first, then disconnect, then probe the channel alone.
    auto probe = client.reset_probe();
    if (!probe) return ost::fail(code::hardware_not_responding, "Client has no device");
    client.disconnect();
    auto opened = (*probe)();
    if (!opened) return ost::fail(std::move(opened).error());
    return std::uint16_t{0};
}

}  // namespace

ost::Result<std::uint16_t> dispatch_command(Client& client, std::int32_t number,
                                            std::span<std::uint8_t> data) {
    ProtocolClient& protocol = *client.protocol;
    switch (number) {
        case command_reset_device:
            return reset_device(protocol);
        case 3:
            protocol.pass_all();
            return std::uint16_t{0};
        case 17:
            protocol.discard_all();
            return std::uint16_t{0};
        case 18:
            // Exactly one byte, 0 or 1; the size test comes first, so empty data is never indexed.
            if (data.size() != 1 || data[0] > 1) return ost::fail(code::invalid_command, "Invalid data");
            protocol.set_receive_enabled(data[0] == 1);
            return std::uint16_t{0};
        case 48: {
            auto type = protocol.bus_type();
            if (!type) return ost::fail(code::hardware_not_responding, "Bus type unavailable");
            // The answer travels in the return value, not in `data`.
            return static_cast<std::uint16_t>(*type == bus_type_with_connection ? 1 : 0);
        }
        case 215:
            // The two bytes are multiplied: 10 and 200 give 2000 ms, and the largest time is 255 *
            // 255 = 65025 ms.
            if (data.size() != 2) return ost::fail(code::invalid_command, "Invalid data");
            client.read_timeout =
                ReadTimeout::from_milliseconds(static_cast<std::uint32_t>(data[0]) * data[1]);
            return std::uint16_t{0};
        default:
            return protocol.send_command(number, data);
    }
}

}  // namespace ostrel32
