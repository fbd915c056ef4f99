#pragma once
// The number that names one physical CAN channel in every process: it keys the channel's
// slot in the shared hardware-status table.

#include <cstdint>

#include "ostbus/channel_identity.hpp"

namespace ostrel32 {

// 32-bit FNV-1a over the identity's name, a 0xFF byte, then the EAN, the serial number
// (8 bytes each) and the channel number on the interface (4 bytes), least significant
// byte first.
std::uint32_t device_key(const ostbus::ChannelIdentity& identity);

}  // namespace ostrel32
