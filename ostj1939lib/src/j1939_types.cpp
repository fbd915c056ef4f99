/*
 * Packs and unpacks 29-bit J1939 identifiers, names address-claim states and hashes channel text
 * into a bus key. build_can_id and split_can_id share one PDU1/PDU2 test, so a change to either
 * side must be mirrored in the other.
 */
#include "ostj1939lib/j1939_types.hpp"

#include "platform/clock.hpp"

namespace ostj1939lib {

Instant monotonic_now() { return platform::monotonic_now(); }

std::string_view state_name(AddressClaimState state) {
    switch (state) {
        case AddressClaimState::Unclaimed: return "Unclaimed";
        case AddressClaimState::ClaimSent: return "ClaimSent";
        case AddressClaimState::Claimed: return "Claimed";
        case AddressClaimState::CannotClaim: return "CannotClaim";
    }
    // Reached for a value without a case above, such as a raw number cast to the enum.
    return "Unknown";
}

std::uint32_t build_can_id(const J1939Header& header) {
    std::uint32_t id = static_cast<std::uint32_t>(header.priority & 7u) << 26;
    // PDU2 groups fill the low PGN byte themselves, so the destination is ignored: priority 6, PGN
    // 0xFECA, source 0 gives 0x18FECA00. PDU1 puts the destination there: priority 7, PGN 0xEC00,
    // from 0x80 to 0x25 gives 0x1CEC2580.
    if ((header.pgn & 0xF000u) == 0xF000u) {
        id |= (header.pgn << 8) & 0x3FFFF00u;
    } else {
        id |= ((header.pgn << 8) & 0x3FF0000u) | (static_cast<std::uint32_t>(header.destination_address) << 8);
    }
    return id | header.source_address;
}

J1939Header split_can_id(std::uint32_t can_id) {
    J1939Header header;
    header.priority = static_cast<std::uint8_t>((can_id >> 26) & 7u);
    if ((can_id & 0xF00000u) == 0xF00000u) {
        header.pgn = (can_id >> 8) & 0x3FFFFu;
        header.destination_address = global_address;
    } else {
        header.pgn = (can_id >> 8) & 0x3FF00u;
        header.destination_address = static_cast<std::uint8_t>((can_id >> 8) & 0xFFu);
    }
    header.source_address = static_cast<std::uint8_t>(can_id & 0xFFu);
    return header;
}

std::uint32_t fnv1a(const std::uint8_t* bytes, std::size_t size, std::uint32_t hash) {
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

std::uint32_t bus_key(std::string_view channel_text) {
    const auto hash = fnv1a(reinterpret_cast<const std::uint8_t*>(channel_text.data()), channel_text.size());
    // Passing the first hash on continues it, as if this byte were appended to the text.
    const std::uint8_t end = 0xFF;
    return fnv1a(&end, 1, hash);
}

}  // namespace ostj1939lib
