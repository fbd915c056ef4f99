/*
 * Turns JSON text into the interface and bus slots of a World. configure_world marks the
 * interfaces absent, gives the buses their defaults and then fills slots in list order, while
 * configure_interface fills a single slot from an object of its own. Both go through
 * fill_interface, which supplies defaults for missing keys and reports values out of range through
 * `error`. The JSON library throws on malformed text and on values of the wrong type, so both
 * entry points catch and turn this into `error` and false.
 */
#include "world_config.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ostbus_sim {
namespace {

using Json = nlohmann::json;

// Two interfaces of two channels each, four channels in all: the first pair shares bus 0, the
// second pair bus 1. The empty bus objects take the defaults of configure_world.
constexpr std::string_view builtin_config = R"({
  "interfaces": [
    { "description": "Simulated CAN interface", "ean": "20-00000-01234-5", "serial": 12345,
      "card_number": 1, "channels": 2, "buses": [0, 0] },
    { "description": "Virtual CAN interface", "ean": 0, "serial": 0, "card_number": 0,
      "channels": 2, "buses": [1, 1] }
  ],
  "buses": [ {}, {} ]
})";

// Default bus-parameter limits: version, then arbitration min and max, data min and max
// (tq, phase1, phase2, sjw, prop, prescaler).
constexpr std::int32_t default_limits[25] = {
    2,
    3, 1, 1, 1, 0, 1,        1024, 256, 256, 128, 256, 1024,
    3, 1, 1, 1, 0, 1,        1024, 256, 256, 128, 256, 1024,
};

// An EAN written as text ("20-00000-01234-5") becomes one hexadecimal digit per decimal
// digit; a number is taken as the coded value itself.
bool parse_ean(const Json& value, std::uint64_t& ean, std::string& error) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        ean = value.get<std::uint64_t>();
        return true;
    }
    if (!value.is_string()) {
        error = "ean must be a text or a number";
        return false;
    }
    // Each digit takes four bits, so 16 digits just fill the 64-bit value. "20-00000-01234-5" has
    // 13 digits and becomes 0x0002000000012345. `ean` is written only once the whole text has
    // passed.
    std::uint64_t coded = 0;
    int digits = 0;
    for (char c : value.get<std::string>()) {
        if (c == '-' || c == ' ') continue;
        if (c < '0' || c > '9' || ++digits > 16) {
            error = "ean must hold at most 16 decimal digits";
            return false;
        }
        coded = (coded << 4) | static_cast<std::uint64_t>(c - '0');
    }
    ean = coded;
    return true;
}

// The frequency is clock[1] / clock[2] * 10^clock[3]. 80000000 becomes 80 / 1 * 10^6; 24576000 is
// no whole number of megahertz and is stored as 24576000 / 1 * 10^0. In that second form, values
// above 0x7FFFFFFF are cut to it to fit the signed field.
void encode_clock(std::int32_t (&clock)[5], std::uint64_t hz) {
    clock[0] = 0;
    if (hz % 1000000 == 0 && hz / 1000000 <= 0x7FFFFFFF) {
        clock[1] = static_cast<std::int32_t>(hz / 1000000);
        clock[3] = 6;
    } else {
        clock[1] = static_cast<std::int32_t>(std::min<std::uint64_t>(hz, 0x7FFFFFFF));
        clock[3] = 0;
    }
    clock[2] = 1;
    clock[4] = 0;
}

bool fill_interface(InterfaceSlot& slot, const Json& spec, std::string& error) {
    if (!spec.is_object()) {
        error = "an interface must be an object";
        return false;
    }
    // The generation outlives the reset, since it belongs to the slot and not to the JSON object.
    // Everything else starts afresh, so nothing of an earlier interface shows through where a key
    // is missing.
    const std::uint32_t generation = slot.generation;
    slot = InterfaceSlot{};
    slot.generation = generation;
    const std::string description = spec.value("description", std::string("Simulated CAN interface"));
    // A longer description is cut to leave one byte for the terminator.
    const std::size_t n = std::min<std::size_t>(description.size(), description_size - 1);
    std::memcpy(slot.description, description.data(), n);
    slot.description[n] = '\0';
    slot.ean = 0;
    if (spec.contains("ean") && !parse_ean(spec["ean"], slot.ean, error)) return false;
    slot.serial = spec.value("serial", std::uint64_t{0});
    slot.card_number = spec.value("card_number", std::uint32_t{0});
    slot.channel_count = spec.value("channels", std::uint32_t{2});
    // Must come before the bus loop below, which uses channel_count as its bound for writing
    // slot.bus.
    if (slot.channel_count > max_channels_per_interface) {
        error = "an interface has at most 8 channels";
        return false;
    }
    encode_clock(slot.clock, spec.value("clock_hz", std::uint64_t{80000000}));
    slot.firmware_version = spec.value("firmware_version", std::uint64_t{0x0005000200000001});
    slot.bus_type = spec.value("bus_type", std::uint32_t{1});
    slot.capabilities = spec.value("segment_params", true) ? 1u : 0u;
    slot.fd_capable = spec.value("fd", true) ? 1u : 0u;
    // The defaults go in first. A boolean bus_param_limits then changes only the support flag,
    // while a list of 25 numbers replaces the values and leaves the flag at 1.
    std::copy(std::begin(default_limits), std::end(default_limits), slot.limits);
    slot.limits_supported = 1;
    if (spec.contains("bus_param_limits")) {
        const Json& limits = spec["bus_param_limits"];
        if (limits.is_boolean()) {
            slot.limits_supported = limits.get<bool>() ? 1u : 0u;
        } else if (limits.is_array() && limits.size() == 25) {
            for (std::size_t i = 0; i < 25; ++i) slot.limits[i] = limits[i].get<std::int32_t>();
        } else {
            error = "bus_param_limits must be a boolean or 25 numbers";
            return false;
        }
    }
    // Without a "buses" list the channels share bus 0. A list may be longer than the channel
    // count; the surplus is ignored.
    for (int c = 0; c < max_channels_per_interface; ++c) slot.bus[c] = 0;
    if (spec.contains("buses")) {
        const Json& buses = spec["buses"];
        if (!buses.is_array() || buses.size() < slot.channel_count) {
            error = "buses must name a bus for every channel";
            return false;
        }
        for (std::uint32_t c = 0; c < slot.channel_count; ++c) {
            const int bus = buses[c].get<int>();
            if (bus < 0 || bus >= max_buses) {
                error = "a bus number lies between 0 and 15";
                return false;
            }
            slot.bus[c] = bus;
        }
    }
    return true;
}

}  // namespace

std::string_view default_config() { return builtin_config; }

bool configure_interface(InterfaceSlot& slot, std::string_view json, std::string& error) {
    try {
        return fill_interface(slot, Json::parse(json), error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool configure_world(World& world, std::string_view json, std::string& error) {
    // Done before parsing, so malformed text leaves no interface present, and a shorter list than
    // last time leaves no old ones behind.
    for (auto& slot : world.interfaces) slot.present = 0;
    for (auto& bus : world.buses) bus = BusSlot{0, 500000, 0};
    try {
        const Json config = Json::parse(json);
        if (!config.is_object()) {
            error = "the configuration must be an object";
            return false;
        }
        if (config.contains("interfaces")) {
            const Json& interfaces = config["interfaces"];
            if (!interfaces.is_array() || interfaces.size() > max_interfaces) {
                error = "interfaces must be a list of at most 16 objects";
                return false;
            }
            for (std::size_t i = 0; i < interfaces.size(); ++i) {
                InterfaceSlot& slot = world.interfaces[i];
                if (!fill_interface(slot, interfaces[i], error)) {
                    // Interfaces earlier in the list are already marked present here and have to
                    // be withdrawn too.
                    for (auto& s : world.interfaces) s.present = 0;
                    return false;
                }
                // Filling kept the slot's old generation; a new number tells this interface from
                // the one that held the slot before. Presence is set last, when the contents are
                // complete.
                slot.generation = ++world.next_generation;
                slot.present = 1;
            }
        }
        if (config.contains("buses")) {
            const Json& buses = config["buses"];
            if (!buses.is_array() || buses.size() > max_buses) {
                error = "buses must be a list of at most 16 objects";
                return false;
            }
            // Buses beyond the end of the list keep the defaults set at the start.
            for (std::size_t b = 0; b < buses.size(); ++b) {
                world.buses[b].wire_timing = buses[b].value("wire_timing", false) ? 1u : 0u;
                world.buses[b].bit_rate = buses[b].value("bit_rate", 500000);
                if (world.buses[b].bit_rate <= 0) {
                    error = "a bus bit rate must be positive";
                    return false;
                }
            }
        }
        return true;
    } catch (const std::exception& e) {
        for (auto& s : world.interfaces) s.present = 0;
        error = e.what();
        return false;
    }
}

}  // namespace ostbus_sim
