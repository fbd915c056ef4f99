#pragma once
// The driver's channels by identity, and the choice of channels by a filter.

#include <cstdint>
#include <map>
#include <vector>

#include "ostbus/channel_identity.hpp"

namespace ostbus {

// Identity -> driver channel number, in the identity's order.
using ChannelList = std::map<ChannelIdentity, std::int32_t>;

// The identities of `channels` that `filter` selects, in list order:
// - neither `ean` nor `serial` given: with `channel`, the channel whose driver channel
//   number equals it; without, every channel;
// - otherwise each given field must equal the identity's (`channel` then being the
//   channel number on the interface).
std::vector<ChannelIdentity> select_channels(const ChannelList& channels, const ChannelFilter& filter);

// Adds (or replaces) one channel; true when the identity is new or had another number
// in `previous`.
bool add_channel(ChannelList& channels, const ChannelList& previous, const ChannelIdentity& identity,
                 std::int32_t number);

}  // namespace ostbus
