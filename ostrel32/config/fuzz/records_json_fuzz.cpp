// Any text as the JSON form of the configuration records: what parses prints (pretty and
// compact) and parses again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/records.hpp"

namespace {

using namespace ostrel32::config;

void check(bool condition) {
    if (!condition) std::abort();
}

// The printers take only a whole Config, so a lone Device or DebugConfig is wrapped in one before
// printing, and the second parse goes through parse_config_json whichever parser read the input.
// What gets compared is therefore two Configs, with the first record wrapped again.
template <typename Record, typename Parse>
void round_trip(std::string_view text, Parse parse, ost::Result<std::string> (*print)(const Config&),
                Config (*wrap)(const Record&)) {
    auto record = parse(text);
    // Refused text ends the check here; the property covers only input that parses.
    if (!record) return;
    auto printed = print(wrap(*record));
    check(printed.has_value());
    auto again = parse_config_json(*printed);
    check(again.has_value());
    check(*again == wrap(*record));
}

Config as_config(const Config& c) { return c; }
// The debug part stays absent, is left out of the printed text and must read back as absent.
Config device_in_config(const Device& d) { return Config{std::vector<Device>{d}, std::nullopt}; }
Config debug_in_config(const DebugConfig& d) { return Config{std::nullopt, d}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto print : {&config_to_pretty_json, &config_to_compact_json}) {
        round_trip<Config>(text, parse_config_json, print, as_config);
        round_trip<Device>(text, parse_device_json, print, device_in_config);
        round_trip<DebugConfig>(text, parse_debug_config_json, print, debug_in_config);
    }
    return 0;
}
