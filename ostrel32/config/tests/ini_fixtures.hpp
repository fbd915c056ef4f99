/*
 * Supplies one complete INI text and two overloads for editing it. The two-argument form starts
 * from valid_ini, the other from any text, so passing one result into the next call stacks several
 * edits.
 */
#pragma once
// A valid vendor INI text and a helper to derive variants of it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostrel32::config::testing {

// The numbers in the vendor section's Devices and Protocols lists match the numbered sections
// below, so an edit to one side alone makes the text inconsistent.
inline const std::string valid_ini =
    "[VendorInformation]\n"
    "RP1210=C\n"
    "Version=6.1\n"
    "MessageString=OSTREL32_MSG\n"
    "ErrorString=OSTREL32_ERR\n"
    "TimestampWeight=1000\n"
    "AutoDetectCapable=yes\n"
    "DebugLevel=2\n"
    "DebugFile=C:\\logs\\ostrel32.log\n"
    "DebugFileSize=1024\n"
    "DebugMode=1\n"
    "NumberOfRTSCTSSessions=1\n"
    "CANFormatsSupported=4,5\n"
    "J1939FormatsSupported=1,2\n"
    "J1939Addresses=1\n"
    "CANAutoBaud=true\n"
    "Devices=1,2\n"
    "Protocols=1,2\n"
    "\n"
    "[DeviceInformation1]\n"
    "DeviceID=1\n"
    "DeviceDescription=Bus box, USB\n"
    "DeviceName=Bus box\n"
    "DeviceParams=EAN=23-30430-00823-7,Serial=1234\n"
    "MultiCANChannels=2\n"
    "MultiJ1939Channels=2\n"
    "MultiISO15765Channels=0\n"
    "\n"
    "[DeviceInformation2]\n"
    "DeviceID=2\n"
    "DeviceDescription=Second, USB\n"
    "DeviceName=Second\n"
    "DeviceParams=Chan=0\n"
    "MultiCANChannels=1\n"
    "MultiJ1939Channels=1\n"
    "MultiISO15765Channels=0\n"
    "\n"
    "[ProtocolInformation1]\n"
    "ProtocolString=CAN\n"
    "ProtocolDescription=CAN Network Protocol\n"
    "ProtocolSpeed=125,250,500,1000,Auto\n"
    "ProtocolParams=\n"
    "Devices=1,2\n"
    "\n"
    "[ProtocolInformation2]\n"
    "ProtocolString=J1939\n"
    "ProtocolDescription=SAE J1939 Protocol\n"
    "ProtocolSpeed=250,500,Auto\n"
    "ProtocolParams=\n"
    "Devices=1,2\n";

// `text` with the first occurrence of `from` replaced by `to` (which must exist).
inline std::string with(std::string text, std::string_view from, std::string_view to) {
    // Only the first match changes: "Devices=1,2" hits the vendor section, not a protocol's list.
    // Reaching a later one takes a longer `from` that includes text unique to it.
    const auto at = text.find(from);
    // Names the text that was not found; replace would otherwise throw a plain out_of_range at
    // npos.
    if (at == std::string::npos) throw std::logic_error("fixture text not found: " + std::string(from));
    text.replace(at, from.size(), to);
    return text;
}

inline std::string with(std::string_view from, std::string_view to) { return with(valid_ini, from, to); }

}  // namespace ostrel32::config::testing
