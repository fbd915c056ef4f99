/*
 * Renders channel identities as EAN/serial/channel text.
 */
#include "ostbus/channel_identity.hpp"

namespace ostbus {

// Keeps the last six hex digits: 0x200000012345 gives "01234-5".
std::string ean_text(std::uint64_t ean) {
    if (ean == 0) return "virtual";
    return fmt::format("{:05x}-{:x}", (ean >> 4) & 0xFFFFF, ean & 0xF);
}

std::string to_string(const ChannelIdentity& identity) {
    return fmt::format("{}/{}/{}", ean_text(identity.ean), identity.serial, identity.channel);
}

}  // namespace ostbus
