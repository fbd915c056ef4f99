/*
 * Selects channels from a list by filter, and enters a channel into a list while telling whether
 * it is new or has another number than before.
 */
#include "ostbus/network_system/channel_list.hpp"

namespace ostbus {

std::vector<ChannelIdentity> select_channels(const ChannelList& channels, const ChannelFilter& filter) {
    std::vector<ChannelIdentity> selected;
    // With neither given, `filter.channel` means the driver's number, otherwise
    // `identity.channel`. An empty filter selects everything.
    const bool by_number = !filter.ean && !filter.serial;
    for (const auto& [identity, number] : channels) {
        bool match = true;
        if (by_number) {
            match = !filter.channel || static_cast<std::int64_t>(*filter.channel) == number;
        } else {
            match = (!filter.ean || *filter.ean == identity.ean) && (!filter.serial || *filter.serial == identity.serial) &&
                    (!filter.channel || *filter.channel == identity.channel);
        }
        if (match) selected.push_back(identity);
    }
    return selected;
}

bool add_channel(ChannelList& channels, const ChannelList& previous, const ChannelIdentity& identity,
                 std::int32_t number) {
    // If an identity turns up twice, the later number wins.
    channels.insert_or_assign(identity, number);
    const auto before = previous.find(identity);
    return before == previous.end() || before->second != number;
}

}  // namespace ostbus
