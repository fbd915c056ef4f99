/*
 * Hashes a channel identity one byte at a time, so the order and width of its fields shape the
 * number as much as their values.
 */
#include "connect/device_key.hpp"

namespace ostrel32 {
namespace {

constexpr std::uint32_t fnv_offset_basis = 0x811C9DC5u;
constexpr std::uint32_t fnv_prime = 0x01000193u;

void mix(std::uint32_t& hash, std::uint8_t byte) { hash = (hash ^ byte) * fnv_prime; }

void mix_le(std::uint32_t& hash, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) mix(hash, static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint32_t device_key(const ostbus::ChannelIdentity& identity) {
    std::uint32_t hash = fnv_offset_basis;
    for (const char c : identity.name) mix(hash, static_cast<std::uint8_t>(c));
    // Closes the variable-length name; the fields after it have fixed widths and need no mark.
    mix(hash, 0xFF);
    mix_le(hash, identity.ean, 8);
    mix_le(hash, identity.serial, 8);
    mix_le(hash, identity.channel, 4);
    return hash;
}

}  // namespace ostrel32
