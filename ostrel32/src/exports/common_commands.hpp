#pragma once
// The RP1210_SendCommand commands that work the same for both client kinds:
// 0 (reset device), 3 (pass all), 17 (discard all), 18 (message receive),
// 48 (connection kind) and 215 (blocking time-out). Other numbers go to the client kind.

#include <cstdint>
#include <span>

#include "connect/client.hpp"

namespace ostrel32 {

inline constexpr std::int32_t command_reset_device = 0;

// Runs one command for `client`, whose lock the caller holds. Answers the command's
// value or an RP1210 code; a command with an answer writes it into `data`. After
// command 0 the client is disconnected whatever the answer; the caller then empties its
// slot.
ost::Result<std::uint16_t> dispatch_command(Client& client, std::int32_t number,
                                            std::span<std::uint8_t> data);

}  // namespace ostrel32
