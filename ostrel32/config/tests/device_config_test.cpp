/*
 * Exercises saving and loading of the ostrel32.ini configuration against real files in temporary
 * folders. The usual path is to write a source text, change it with write_config, compare the
 * bytes left on disk, then load the file again with read_config and with the library's own
 * read_vendor_config, so that an error shared by writer and reader still shows. Later tests go
 * below that to file_io, where a save either replaces the file or writes it in place with a copy
 * of the old content kept meanwhile. Some of those tests change process-wide state such as
 * environment variables, the umask or folder permissions, and must put it back before an assertion
 * can leave the test. Scenarios run in child processes where several writers or a resource limit
 * are needed.
 */
#include "config/device_config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_reader.hpp"
#include "file_io.hpp"
#include "ini_fixtures.hpp"
#include "platform/system.hpp"
#include "test_support/permission_bits.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace ostrel32::config {
namespace {

namespace fs = std::filesystem;
using ost_test::TempDir;

// Puts a carriage return before each line feed, so expected texts can be written with plain "\n".
// The input must not hold "\r\n" already: that would come out as "\r\r\n".
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The copy through iterators compiles whether u8string returns std::string (C++17) or
// std::u8string (C++20).
std::string utf8(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// The library's verdict on a file: empty when valid, else its message.
std::string library_verdict(const fs::path& file) {
    // The parsed values are dropped; callers look at the verdict alone.
    VendorConfig vendor;
    auto status = read_vendor_config(vendor, utf8(file));
    return status ? std::string() : status.error().message;
}

// A vendor file with comments, a byte-order mark, an entry before the first section,
// quotes, blanks around separators, a foreign empty section and the debug keys missing.
const std::string source_ini =
    "\xEF\xBB\xBF; vendor file\r\n"
    "Stray = before any section\r\n"
    "[VendorInformation]\r\n"
    "RP1210=C\r\n"
    "Version = 6.1\r\n"
    "MessageString='OSTREL32 MSG'\r\n"
    "ErrorString:OSTREL32_ERR\r\n"
    "TimestampWeight=1000\r\n"
    "AutoDetectCapable=yes\r\n"
    "DebugLevel=-1\r\n"
    "NumberOfRTSCTSSessions=1\r\n"
    "CANFormatsSupported=4,5\r\n"
    "J1939FormatsSupported=1,2\r\n"
    "J1939Addresses=1\r\n"
    "CANAutoBaud=true\r\n"
    "Devices=1,2\r\n"
    "Protocols=1,2\r\n"
    "\r\n"
    "# the devices\r\n"
    "[DeviceInformation1]\r\n"
    "DeviceID=1\r\n"
    "DeviceDescription=Old, USB\r\n"
    "DeviceName=Old\r\n"
    "DeviceParams=Chan=0\r\n"
    "MultiCANChannels=1\r\n"
    "MultiJ1939Channels=1\r\n"
    "MultiISO15765Channels=0\r\n"
    "[DeviceInformation2]\r\n"
    "DeviceID=2\r\n"
    "DeviceDescription=Older, USB\r\n"
    "DeviceName=Older\r\n"
    "DeviceParams=Serial=5\r\n"
    "MultiCANChannels=2\r\n"
    "MultiJ1939Channels=2\r\n"
    "MultiISO15765Channels=0\r\n"
    "[Empty]\r\n"
    "[ProtocolInformation1]\r\n"
    "ProtocolString=CAN\r\n"
    "ProtocolDescription=CAN Network Protocol\r\n"
    "ProtocolSpeed=125,250,500,1000,Auto\r\n"
    "ProtocolParams=\r\n"
    "Devices=1,2\r\n"
    "[ProtocolInformation2]\r\n"
    "ProtocolString=J1939\r\n"
    "ProtocolDescription = \"SAE J1939\" Protocol\r\n"
    "ProtocolSpeed=250,500,Auto\r\n"
    "ProtocolParams=\r\n"
    "Devices=1\r\n";

// Checks the whole written file byte for byte. The byte-order mark and the comments go, the stray
// entry stays in front, untouched lines keep their spelling ("Version = 6.1"), replaced keys move
// to the end of their section, and the device sections move behind all others. One blank line
// separates sections, except that none comes before the empty section.
TEST(WriteConfig, RewritesDevicesAndDebugKeysInTheFixedLayout) {
    TempDir dir;
    const auto file = dir.write("ostrel32.ini", source_ini);
    // The source has to be valid before the save, or the verdict after it would say nothing about
    // the writer.
    ASSERT_EQ(library_verdict(file), "");

    Config config;
    // The first device has a serial number of 4294967296, one more than 32 bits hold, and a name
    // with double quotes, which the writer must wrap in single quotes. The second gives a channel
    // but no channel count, which is written as one channel for CAN and for J1939.
    config.devices = std::vector<Device>{
        Device{"Bus \"A\"", "23-30430-00823-7", 4294967296ull, std::nullopt, 2},
        Device{"Solo", std::nullopt, std::nullopt, 1, std::nullopt},
    };
    // Size and mode are left unset and the source has no keys for them. With the log on at level 2
    // the writer adds both as 0.
    config.debug = DebugConfig{2, "C:\\logs\\o.log", std::nullopt, std::nullopt};
    auto written = write_config(config, file);
    ASSERT_TRUE(written) << written.error().message;

    // Both protocol sections end up with Devices=1,2 although the second listed only device 1
    // before: a new device list is assigned to each protocol. DeviceParams holds just the values
    // that are set, so the first device has EAN and Serial but no Chan.
    EXPECT_EQ(TempDir::read(file), crlf("Stray = before any section\n"
                                        "\n"
                                        "[VendorInformation]\n"
                                        "RP1210=C\n"
                                        "Version = 6.1\n"
                                        "MessageString='OSTREL32 MSG'\n"
                                        "ErrorString:OSTREL32_ERR\n"
                                        "TimestampWeight=1000\n"
                                        "AutoDetectCapable=yes\n"
                                        "NumberOfRTSCTSSessions=1\n"
                                        "CANFormatsSupported=4,5\n"
                                        "J1939FormatsSupported=1,2\n"
                                        "J1939Addresses=1\n"
                                        "CANAutoBaud=true\n"
                                        "Protocols=1,2\n"
                                        "Devices=1,2\n"
                                        "DebugLevel=2\n"
                                        "DebugFile=C:\\logs\\o.log\n"
                                        "DebugFileSize=0\n"
                                        "DebugMode=0\n"
                                        "[Empty]\n"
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
                                        "ProtocolDescription = \"SAE J1939\" Protocol\n"
                                        "ProtocolSpeed=250,500,Auto\n"
                                        "ProtocolParams=\n"
                                        "Devices=1,2\n"
                                        "\n"
                                        "[DeviceInformation1]\n"
                                        "DeviceID=1\n"
                                        "DeviceDescription='Bus \"A\", USB'\n"
                                        "DeviceName='Bus \"A\"'\n"
                                        "DeviceParams=EAN=23-30430-00823-7,Serial=4294967296\n"
                                        "MultiCANChannels=2\n"
                                        "MultiJ1939Channels=2\n"
                                        "MultiISO15765Channels=0\n"
                                        "\n"
                                        "[DeviceInformation2]\n"
                                        "DeviceID=2\n"
                                        "DeviceDescription=Solo, USB\n"
                                        "DeviceName=Solo\n"
                                        "DeviceParams=Chan=1\n"
                                        "MultiCANChannels=1\n"
                                        "MultiJ1939Channels=1\n"
                                        "MultiISO15765Channels=0\n"));
    EXPECT_EQ(library_verdict(file), "");

    auto back = read_config(file);
    ASSERT_TRUE(back) << back.error().message;
    // The expected value takes on what the writer filled in for unset fields: one channel, size 0
    // and mode 0, which reads as Replace. Without this the comparison would fail on empty
    // optionals against real values.
    config.devices->at(1).channel_count = 1;
    config.debug->max_size = 0;
    config.debug->mode = LogMode::Replace;
    EXPECT_EQ(*back, config);
}

// An unset device list means "leave the devices alone", so the device section keeps even its
// quotes and blanks. The source lacks most vendor keys, which shows that a save needs a file that
// parses, not one that the library would accept.
TEST(WriteConfig, DebugOnlyKeepsDevicesAndDropsComments) {
    TempDir dir;
    const auto file = dir.write("ostrel32.ini",
                                "; comment\n"
                                "[VendorInformation]\n"
                                "DebugLevel = 1\n"
                                "DebugFile=\"a.log\"\n"
                                "DebugFileSize=10\n"
                                "DebugMode=1\n"
                                "Devices=1\n"
                                "\n"
                                "\n"
                                "[DeviceInformation1]\n"
                                "DeviceName = 'kept as is'\n");
    Config config;
    // Level and file name are unset, so their old lines stay as they were, spelling included. Size
    // and mode are set: their old lines go and new ones are added at the end of the section,
    // behind Devices.
    config.debug = DebugConfig{std::nullopt, std::nullopt, 20, LogMode::Replace};
    ASSERT_TRUE(write_config(config, file));
    // The two blank lines of the source become one, and bare line feeds become "\r\n" throughout.
    EXPECT_EQ(TempDir::read(file), crlf("[VendorInformation]\n"
                                        "DebugLevel = 1\n"
                                        "DebugFile=\"a.log\"\n"
                                        "Devices=1\n"
                                        "DebugFileSize=20\n"
                                        "DebugMode=0\n"
                                        "\n"
                                        "[DeviceInformation1]\n"
                                        "DeviceName = 'kept as is'\n"));
}

// An empty list differs from an unset one: it removes the devices, where an unset list would keep
// them.
TEST(WriteConfig, EmptyDeviceListRemovesEveryDeviceAndStaysValid) {
    TempDir dir;
    // The added section has a suffix that is no number. It must go too, since sections count as
    // device sections by the start of their name.
    const auto file = dir.write("ostrel32.ini", testing::valid_ini + "[DeviceInformationX]\nA=1\n");
    ASSERT_TRUE(write_config(Config{std::vector<Device>{}, std::nullopt}, file));
    const auto text = TempDir::read(file);
    EXPECT_EQ(text.find("DeviceInformation"), std::string::npos);
    auto back = read_config(file);
    ASSERT_TRUE(back) << back.error().message;
    // The list read back is present and empty, not unset.
    EXPECT_EQ(back->devices, std::vector<Device>{});
    EXPECT_EQ(library_verdict(file), "");
    // Vendor and both protocol sections list no device.
    std::size_t empty_lists = 0;
    // The line ends on both sides make this match a whole line with an empty value. Two such lines
    // in a row would share a "\r\n", so the search goes on one character after the last match
    // instead of behind it.
    for (std::size_t at = text.find("\r\nDevices=\r\n"); at != std::string::npos;
         at = text.find("\r\nDevices=\r\n", at + 1)) {
        ++empty_lists;
    }
    EXPECT_EQ(empty_lists, 3u);
}

// Saves difficult values and expects to load the same ones. lists[i] is paired with debugs[i], so
// both arrays need the same length.
TEST(WriteConfig, RoundTripsThroughTheFileAndTheLibraryAcceptsIt) {
    // Blanks at the ends, separators, comment signs, brackets and mixed quotes would each be lost
    // or misread if the writer did not quote as the reader unquotes. 18446744073709551615 is the
    // largest 64-bit serial number.
    const std::vector<Device> lists[] = {
        {Device{"A", "23-30430-00823-7", 1, std::nullopt, 4}},
        {Device{"  padded  ", std::nullopt, 18446744073709551615ull, 0, 1}, Device{"x=y:z;#[q]", "1", 2, 3, std::nullopt}},
        {Device{"it's \"mixed\" 'quotes'", "12345678901234567890", std::nullopt, std::nullopt, 0},
         Device{"", std::nullopt, std::nullopt, 7, std::nullopt}, Device{"Zo\xC3\xAB \\\\server", {}, {}, 2, 1}},
    };
    // The limits of the numbers: 4294967295 is the largest 32-bit size and INT32_MIN the lowest
    // level. The name "\"quoted\"" has to keep quotes that are part of the value.
    const DebugConfig debugs[] = {
        DebugConfig{-1, "", 0, LogMode::Replace},
        DebugConfig{1000, " C:\\Program Files\\o'strel\\log.txt ", 4294967295u, LogMode::Append},
        DebugConfig{INT32_MIN, "\"quoted\"", 1, LogMode::Append},
    };
    for (std::size_t i = 0; i < std::size(lists); ++i) {
        TempDir dir;
        // Each pair starts from a fresh file, so nothing of an earlier save can hide a value that
        // was not written.
        const auto file = dir.write("ostrel32.ini", testing::valid_ini);
        Config config{lists[i], debugs[i]};
        auto written = write_config(config, file);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(library_verdict(file), "") << TempDir::read(file);

        auto back = read_config(file);
        ASSERT_TRUE(back) << back.error().message;
        // An unset channel count is written as 1 and reads back so. The test is for an unset
        // optional: a count of 0, as in the first device of the third list, is a value and stays
        // 0.
        for (auto& d : *config.devices) {
            if (!d.channel_count) d.channel_count = 1;
        }
        EXPECT_EQ(*back, config) << TempDir::read(file);
    }
}

// Any text that the reader gives back as it was written is stored, however it looks: a
// name read from a hand-edited file must never stop the next save.
TEST(WriteConfig, TextsTheReaderReadsBackUnchangedAreStoredByteForByte) {
    // The text with a zero byte is built with its length, 10, because a plain literal would end at
    // that byte. Some literals are split after an escape: in "\xAE" "bidi" the b would otherwise
    // be read as another hex digit.
    const std::string texts[] = {
        "Bad\x01Name",
        "tab\there",
        "c1\xC2\x85 and del\x7f",
        std::string("nul\0inside", 10),
        "\x1b[31mred\x1b[0m",
        "\vvertical and form feed\f",
        "\x01",
        "separators\xE2\x80\xA8line\xE2\x80\xA9paragraph",
        "\xE2\x80\xAE" "bidi \xE2\x80\x8Bzero width",
        "\xEF\xBB\xBF" "mark first",
        "\t'quoted\x02' \"and\x03\" ",
    };
    for (const std::string& text : texts) {
        // PrintToString shows the control characters as escapes, so a failure names the text
        // legibly.
        SCOPED_TRACE(::testing::PrintToString(text));
        TempDir dir;
        const auto file = dir.write("ostrel32.ini", testing::valid_ini);
        // Channel and channel count are both set, so the value read back can equal this one
        // without any filling in.
        Device device{text, {}, {}, 0, 1};
        EXPECT_TRUE(validate_device(device));
        // The text is tried as a whole device name and in the middle of a log file name, so its
        // first and last characters are checked at the edge of a value as well as inside one.
        const Config config{std::vector<Device>{Device{"plain", {}, {}, 0, 1}, device},
                            DebugConfig{1, "C:\\logs\\" + text + ".log", 0, LogMode::Replace}};
        auto written = write_config(config, file);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(library_verdict(file), "");
        auto back = read_config(file);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, config) << TempDir::read(file);

        // The library's own reader sees the same name.
        VendorConfig vendor;
        // read_config has passed at this point; this second reading goes through the library's own
        // structure and does not rely on the Device conversion.
        ASSERT_TRUE(read_vendor_config(vendor, utf8(file)));
        // Devices are numbered from 1 in the file, so the second of the list is found under 2.
        EXPECT_EQ(vendor.devices.at(2).device_name, text);
        EXPECT_EQ(vendor.devices.at(2).device_description, text + ", USB");
    }
}

TEST(WriteConfig, AKeyStartingWithAByteOrderMarkKeepsItWhenWrittenFirst) {
    // The file's own mark, then a stray entry whose key is a second mark: the library
    // accepts the file, and so it must accept what is written from it.
    const std::string sources[] = {
        "\xEF\xBB\xBF\xEF\xBB\xBF=stray\r\n" + testing::valid_ini,
        "; comment\r\n\xEF\xBB\xBF:stray\r\n" + testing::valid_ini,
    };
    for (const auto& source : sources) {
        TempDir dir;
        const auto file = dir.write("ostrel32.ini", source);
        ASSERT_EQ(library_verdict(file), "");
        Config config;
        // The device is there only to make the save rewrite the file; with nothing to change,
        // write_config would not touch it.
        config.devices = std::vector<Device>{Device{"Solo", std::nullopt, std::nullopt, 1, std::nullopt}};
        ASSERT_TRUE(write_config(config, file));
        EXPECT_EQ(library_verdict(file), "") << TempDir::read(file);
        EXPECT_TRUE(read_config(file));
    }
}

// With the log off the library accepts a file that has no DebugFile and a DebugMode that is no
// mode. Raising the level makes these keys count, so a save that changed the level alone would
// produce a file the library refuses.
TEST(WriteConfig, TurningTheLogOnNeverInvalidatesTheFile) {
    TempDir dir;
    const auto file = dir.write("ostrel32.ini",
                                testing::with(testing::with("DebugLevel=2\nDebugFile=C:\\logs\\ostrel32.log\n",
                                                            "DebugLevel=-1\n"),
                                              "DebugFileSize=1024\nDebugMode=1\n", "DebugMode=x\n"));
    ASSERT_EQ(library_verdict(file), "");
    Config config;
    // Only the level is asked for; the writer has to supply the rest itself.
    config.debug = DebugConfig{3, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(write_config(config, file));
    EXPECT_EQ(library_verdict(file), "") << TempDir::read(file);
    auto back = read_config(file);
    ASSERT_TRUE(back);
    // The missing name and size are filled in as empty and 0, and the unusable mode "x" is
    // replaced by 0, which reads as Replace.
    EXPECT_EQ(back->debug, (DebugConfig{3, "", 0, LogMode::Replace}));

    // Turning it off leaves the other keys alone.
    config.debug = DebugConfig{-1, std::nullopt, std::nullopt, std::nullopt};
    const auto before = TempDir::read(file);
    ASSERT_TRUE(write_config(config, file));
    EXPECT_EQ(library_verdict(file), "");
    // DebugLevel, the one key set this time, is rewritten at the end of the section. DebugMode=0
    // just above it is the value that the first save left there.
    EXPECT_NE(TempDir::read(file).find("DebugMode=0\r\nDebugLevel=-1\r\n"), std::string::npos);
}

// A file may repeat the vendor section and still be valid. If a save changed just one of them, the
// two would disagree on devices and level.
TEST(WriteConfig, EveryVendorSectionGetsTheNewValues) {
    TempDir dir;
    // The vendor section is the text up to the first blank line; the + 1 keeps the line feed that
    // ends its last entry. Appended to the whole text, it makes a second vendor section at the
    // end.
    const auto vendor_block = testing::valid_ini.substr(0, testing::valid_ini.find("\n\n") + 1);
    const auto file = dir.write("ostrel32.ini", testing::valid_ini + vendor_block);
    ASSERT_EQ(library_verdict(file), "");
    Config config{std::vector<Device>{Device{"one", {}, {}, 0, {}}}, DebugConfig{5, {}, {}, {}}};
    ASSERT_TRUE(write_config(config, file));
    EXPECT_EQ(library_verdict(file), "");
    const auto text = TempDir::read(file);
    // The first vendor section is found by what follows it, the protocols.
    EXPECT_NE(text.find("Devices=1\r\nDebugLevel=5\r\n\r\n[ProtocolInformation1]"), std::string::npos) << text;
    // The second stood last in the source, yet a device section follows it now, because device
    // sections are written behind all others.
    EXPECT_NE(text.find("Devices=1\r\nDebugLevel=5\r\n\r\n[DeviceInformation1]"), std::string::npos) << text;
}

// Checks that bad values are refused before anything is written, and how the message shows a name:
// control and invisible characters appear as escapes, and a backslash is doubled, so that C:\new
// cannot be taken for a name with a line feed in it.
TEST(WriteConfig, RefusedInputLeavesTheFileUntouched) {
    struct Case {
        Config config;
        const char* message;
    };
    // The refused device comes second of three; the message names it by its place in the
    // list and shows the characters of its name that a dialog would not.
    auto devices = [](Device d) {
        // Valid devices on both sides show that one bad entry refuses the whole list and that its
        // position is counted from 1.
        return Config{std::vector<Device>{Device{"fine", {}, {}, 0, {}}, d, Device{"last", {}, {}, 0, {}}}, std::nullopt};
    };
    // The first rows break one rule each: a channel together with two channels, neither of the
    // two, a letter in the EAN, an EAN without digits. An empty name is allowed in itself, so that
    // row fails for its channels and leaves two blanks in the message. A line end in a name could
    // start a section or an entry of its own, and the same holds for the log file name.
    const Case cases[] = {
        {devices(Device{"two", {}, {}, 0, 2}), "Invalid device configuration for two (device 2 of 3)"},
        {devices(Device{"none", {}, {}, {}, {}}), "Invalid device configuration for none (device 2 of 3)"},
        {devices(Device{"letter", "12-3A", {}, 0, {}}), "Invalid device configuration for letter (device 2 of 3)"},
        {devices(Device{"dashes", "--", {}, 0, {}}), "Invalid device configuration for dashes (device 2 of 3)"},
        {devices(Device{"", {}, {}, 0, 2}), "Invalid device configuration for  (device 2 of 3)"},
        // Names that would break the file's lines.
        {devices(Device{"evil\r\n[DeviceInformation9]", {}, {}, 0, {}}),
         "Invalid device configuration for evil\\r\\n[DeviceInformation9] (device 2 of 3)"},
        {devices(Device{"line\nfeed", {}, {}, 0, {}}), "Invalid device configuration for line\\nfeed (device 2 of 3)"},
        {devices(Device{"lone\rreturn", {}, {}, 0, {}}), "Invalid device configuration for lone\\rreturn (device 2 of 3)"},
        {devices(Device{"\n", {}, {}, 0, {}}), "Invalid device configuration for \\n (device 2 of 3)"},
        // Not UTF-8: the file would be unreadable.
        {devices(Device{"bad\xFF", {}, {}, 0, {}}), "Invalid device configuration for bad\\xff (device 2 of 3)"},
        // A name that could be stored, refused for its channels: invisible characters shown.
        {devices(Device{"Bad\x01Name\t\x7f\xC2\x85", {}, {}, 0, 2}),
         "Invalid device configuration for Bad\\u0001Name\\t\\u007f\\u0085 (device 2 of 3)"},
        {devices(Device{"\xE2\x80\xAE" "evil\xE2\x80\x8B", {}, {}, 0, 2}),
         "Invalid device configuration for \\u202eevil\\u200b (device 2 of 3)"},
        {devices(Device{"C:\\new", {}, {}, 0, 2}), "Invalid device configuration for C:\\\\new (device 2 of 3)"},
        {Config{std::nullopt, DebugConfig{1, "x.log\nDebugLevel=1000", {}, {}}}, "Invalid debug log file name"},
        {Config{std::nullopt, DebugConfig{1, "x.log\r", {}, {}}}, "Invalid debug log file name"},
    };
    // One file serves all cases; a single write among them would show in the comparison after the
    // loop.
    TempDir dir;
    const auto file = dir.write("ostrel32.ini", testing::valid_ini);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto result = write_config(c.config, file);
        ASSERT_FALSE(result);
        // Bad values are reported as Message, not as Io, so a caller can tell them from trouble
        // with the file.
        EXPECT_EQ(result.error().kind, ConfigError::Message);
        EXPECT_EQ(result.error().message, c.message);
    }
    // The text still has its bare line feeds, which any save would have turned into "\r\n".
    EXPECT_EQ(TempDir::read(file), testing::valid_ini);
}

// Readers refuse a file above file_io::max_file_size. A save that went past it would leave a
// configuration that can no longer be loaded.
TEST(WriteConfig, WritesNothingItsReadersWouldRefuseForItsSize) {
    TempDir dir;
    const auto file = dir.write("ostrel32.ini", testing::valid_ini);
    // A name of plain x characters needs no quotes or escapes, so each character adds exactly one
    // byte to the file.
    const auto with_debug_file = [](std::size_t length) {
        return Config{std::nullopt, DebugConfig{1, std::string(length, 'x'), std::nullopt, std::nullopt}};
    };
    // The first save uses an empty name and brings the file into its written layout. Its size is
    // then all that a later save writes apart from the name.
    ASSERT_TRUE(write_config(with_debug_file(0), file));
    // The length of debug file name that makes the file exactly as large as readers take.
    const std::size_t fitting = file_io::max_file_size - fs::file_size(file);
    struct Case {
        const char* what;
        std::size_t length;
        bool written;
    };
    // The order matters little for the lengths: each save replaces the name of the one before, so
    // sizes do not add up.
    const Case cases[] = {{"at the limit", fitting, true}, {"a byte above it", fitting + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = TempDir::read(file);
        const auto result = write_config(with_debug_file(c.length), file);
        ASSERT_EQ(result.has_value(), c.written);
        if (c.written) {
            EXPECT_EQ(fs::file_size(file), file_io::max_file_size);
            EXPECT_EQ(library_verdict(file), "");
            EXPECT_TRUE(read_config(file));
        } else {
            EXPECT_EQ(result.error().kind, ConfigError::Message);
            // The message names the entry that is too long, so the user learns which value to
            // shorten.
            EXPECT_NE(result.error().message.find("DebugFile in section VendorInformation"), std::string::npos)
                << result.error().message.substr(0, 300);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents, each as
            // large as the limit, on a failure.
            EXPECT_TRUE(TempDir::read(file) == before);
        }
    }
}

// A device needs a channel or a channel count. A count may stand alone, even as 0 or 2, but next
// to a channel the counts 0 and 2 are refused and 1 is accepted.
TEST(ValidateDevice, ChannelAndEanRules) {
    EXPECT_TRUE(validate_device(Device{"a", {}, {}, 0, {}}));
    EXPECT_TRUE(validate_device(Device{"a", {}, {}, 0, 1}));
    EXPECT_TRUE(validate_device(Device{"a", {}, {}, {}, 2}));
    EXPECT_TRUE(validate_device(Device{"a", {}, {}, {}, 0}));
    // The length of an EAN is not limited: 25 digits and a dash pass. The empty name passes too,
    // and the serial number may exceed 32 bits.
    EXPECT_TRUE(validate_device(Device{"", "123456789012345678901234-5", 99999999999ull, 4, {}}));
    EXPECT_FALSE(validate_device(Device{"a", {}, {}, 0, 0}));
    // A serial number does not stand in for the missing channel and channel count.
    EXPECT_FALSE(validate_device(Device{"a", {}, 7, {}, {}}));
    // An EAN that is present but empty is refused, while an unset one is fine in the lines above.
    EXPECT_FALSE(validate_device(Device{"a", "", {}, 0, {}}));
    EXPECT_FALSE(validate_device(Device{"a", "1 2", {}, 0, {}}));
    // Control characters can be stored and are accepted. The names refused below hold a line feed,
    // a carriage return or bytes that are not UTF-8.
    EXPECT_TRUE(validate_device(Device{"a\x7f\x01", {}, {}, 0, {}}));
    EXPECT_FALSE(validate_device(Device{"a\nb", {}, {}, 0, {}}));
    EXPECT_FALSE(validate_device(Device{"a\rb", {}, {}, 0, {}}));
    EXPECT_FALSE(validate_device(Device{"a\xFF", {}, {}, 0, {}}));
}

// Follows one folder through the choices of write_config: no change at all, a missing target with
// a template, an existing target, and then each way in which reading, parsing or writing fails.
// The steps build on each other, since new.ini is made by one and changed by the next.
TEST(WriteConfig, SourceChoiceAndReadFailures) {
    TempDir dir;
    const Config config{std::vector<Device>{Device{"d", {}, {}, 0, {}}}, std::nullopt};

    // Nothing to write: nothing is read or created.
    ASSERT_TRUE(write_config(Config{}, dir.path() / "never.ini"));
    EXPECT_FALSE(fs::exists(dir.path() / "never.ini"));

    // A missing target is made from the template, which stays as it was.
    const auto templ = dir.write("template.ini", testing::valid_ini);
    const auto target = dir.path() / "new.ini";
    ASSERT_TRUE(write_config(config, target, templ));
    EXPECT_EQ(library_verdict(target), "");
    // The count of 1 was filled in by the writer; the config that was saved had none.
    EXPECT_EQ(read_config(target)->devices, (std::vector<Device>{Device{"d", {}, {}, 0, 1}}));
    EXPECT_EQ(TempDir::read(templ), testing::valid_ini);

    // An existing target is its own source; the template is not read.
    ASSERT_TRUE(write_config(Config{std::nullopt, DebugConfig{7, {}, {}, {}}}, target, dir.path() / "absent.ini"));
    // The second save set only the log level; the device of the first save is still there.
    EXPECT_EQ(read_config(target)->devices->size(), 1u);

    auto missing = write_config(config, dir.path() / "missing.ini");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ConfigError::Io);
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix. The system's own text follows it and differs between platforms.
    EXPECT_EQ(missing.error().message.rfind("Failed to read configuration file: ", 0), 0u) << missing.error().message;

    // The bytes FC and DF are letters in Latin-1 but no valid UTF-8 here, so the file is refused
    // at the read and must keep its bytes.
    const auto not_utf8 = dir.write("latin1.ini", "[VendorInformation]\nDeviceName=Gr\xFC\xDF\n");
    auto read_error = write_config(config, not_utf8);
    ASSERT_FALSE(read_error);
    EXPECT_EQ(read_error.error().kind, ConfigError::Io);
    EXPECT_EQ(TempDir::read(not_utf8), "[VendorInformation]\nDeviceName=Gr\xFC\xDF\n");

    // The file can be read but not parsed, so the error is Message with the line number, and not
    // Io.
    const auto broken = dir.write("broken.ini", "[VendorInformation]\n  ; indented\n");
    auto syntax = write_config(config, broken);
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error(), (ConfigError{ConfigError::Message,
                                           "Failed to parse configuration file: line 2: a comment must start in the first column"}));

    // A write that cannot happen reports the system's error and creates nothing.
    auto no_dir = write_config(config, dir.path() / "no-such-dir" / "x.ini", templ);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind, ConfigError::Io);
    EXPECT_EQ(no_dir.error().message.rfind("Failed to write configuration file: ", 0), 0u) << no_dir.error().message;
    EXPECT_FALSE(fs::exists(dir.path() / "no-such-dir"));

    // No temporary files are left beside the targets.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().extension(), ".ini") << entry.path();
    }
}

// Checks that missing permissions get a kind of their own, apart from other input and output
// errors, both when the write is forbidden and when the read is.
TEST(WriteConfig, WriteProtectedTargetIsPermissionDenied) {
    EXPECT_TRUE(file_io::is_permission_denied(std::make_error_code(std::errc::permission_denied)));
    EXPECT_FALSE(file_io::is_permission_denied(std::make_error_code(std::errc::no_such_file_or_directory)));

    const ost_test::HeldToPermissionBits held;
    TempDir dir;
    const auto file = dir.write("ostrel32.ini", testing::valid_ini);
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    {
        // Opening for reading and writing neither empties the file nor creates it; a plain output
        // stream would have wiped the content where the probe succeeds.
        std::ofstream probe(file, std::ios::in | std::ios::out);
        if (probe) {
            // The write bit goes back before the test leaves, here and at the later exits, so that
            // the temporary folder can be cleared.
            fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
            GTEST_SKIP() << "this user may write read-only files";
        }
    }
    // On POSIX a rename over a file asks for rights to the folder and not to the file, so a writer
    // that simply replaced the file would succeed here. The refusal shows that the file's own
    // protection is respected.
    auto result = write_config(Config{std::vector<Device>{}, std::nullopt}, file);
    // Restored ahead of the assertions, because a failed ASSERT returns at once and would leave
    // the file read-only.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ConfigError::PermissionDenied) << result.error().message;
    EXPECT_EQ(result.error().message.rfind("Failed to write configuration file: ", 0), 0u) << result.error().message;
    EXPECT_EQ(TempDir::read(file), testing::valid_ini);

    // A file that may not even be read fails at the read, with the same kind (where
    // permissions can forbid reading: not on Windows).
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::remove);
    // A user who can read the file in spite of its mode cannot run this half. The test then ends
    // as passed, not skipped, since the first half has been checked.
    if (std::ifstream(file)) {
        fs::permissions(file, fs::perms::owner_read, fs::perm_options::add);
        return;
    }
    // The file is writable again at this point and only reading is forbidden, so the message must
    // come from the read.
    auto unreadable = write_config(Config{std::vector<Device>{}, std::nullopt}, file);
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::add);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, ConfigError::PermissionDenied) << unreadable.error().message;
    EXPECT_EQ(unreadable.error().message.rfind("Failed to read configuration file: ", 0), 0u);
}

// The names of the entries of `dir`, sorted.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order; without sorting, the comparisons
    // would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

// `names` in the order `entries` gives (names made from process ids sort differently from run to run).
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// The system's temporary folder is `folder` while the object lives.
class TemporaryFolderOverride {
public:
    // Reads the old value before setting the new one and stores the values in the order of
    // `names`, on which the destructor relies. The environment belongs to the whole process, so
    // the override also reaches code that asks for the temporary folder itself.
    explicit TemporaryFolderOverride(const fs::path& folder) {
        for (const char* name : names) {
            previous_.push_back(platform::environment(name));
            platform::set_environment(name, utf8(folder));
        }
    }
    ~TemporaryFolderOverride() {
        // previous_[i] belongs to names[i]. The stored optional is passed on as it is, so a
        // variable that had no value is not turned into an empty text here.
        for (std::size_t i = 0; i < std::size(names); ++i) platform::set_environment(names[i], previous_[i]);
    }
    // A copy would restore the old values twice, the first time while the other object still
    // lives.
    TemporaryFolderOverride(const TemporaryFolderOverride&) = delete;
    TemporaryFolderOverride& operator=(const TemporaryFolderOverride&) = delete;

private:
#ifdef _WIN32
    // Both are set because Windows consults TMP first and then TEMP.
    static constexpr const char* names[] = {"TMP", "TEMP"};
#else
    // TMPDIR is the first variable that temp_directory_path looks at on POSIX, so the others need
    // no change.
    static constexpr const char* names[] = {"TMPDIR"};
#endif
    std::vector<std::optional<std::string>> previous_;
};

#ifndef _WIN32
// The process's umask is `mask` while the object lives.
class UmaskOverride {
public:
    // umask sets the new mask and returns the old one, so a single call does both. The mask
    // belongs to the process and applies to every file made while the object lives.
    explicit UmaskOverride(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskOverride() { ::umask(previous_); }
    UmaskOverride(const UmaskOverride&) = delete;
    UmaskOverride& operator=(const UmaskOverride&) = delete;

private:
    mode_t previous_;
};

// Makes `folder` refuse new files; false (with the folder as it was) where this user may
// create files in it all the same.
bool lock_folder(const fs::path& folder) {
    // Without the write bit no entry can be added or removed, while the read and execute bits
    // still let files inside be listed and opened.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    // Trying is the only reliable check, as root may write in spite of the mode. The stream is a
    // temporary and is closed before the probe is removed.
    if (std::ofstream(folder / "probe")) {
        fs::remove(folder / "probe");
        fs::permissions(folder, fs::perms::owner_all);
        return false;
    }
    // After true the caller has to give the folder its write bit back, and should do so before any
    // assertion, or the temporary folder cannot be cleared.
    return true;
}
#endif

// A save keeps the mode of the file it replaces and clears helper files that ended processes left.
// The process id in a file's name decides: files of a running process stay, as it may still need
// them.
TEST(WriteConfig, KeepsTheFilesPermissionsAndRemovesWhatKilledSavesLeftBehind) {
    TempDir dir;
    const auto file = dir.write("ostrel32.ini", testing::valid_ini);
    TempDir temp_folder;
    // Declared after the folder it points to, so the variable is restored before that folder is
    // removed.
    const TemporaryFolderOverride temp_override(temp_folder.path());
    // Any id would do that belongs to no process; the assertion below checks that it is so at this
    // moment.
    constexpr std::uint32_t gone_pid = 4000001;
    ASSERT_FALSE(platform::process_alive(gone_pid));
    const std::string gone = std::to_string(gone_pid), self = std::to_string(platform::current_process_id());
    // Temporary files of replaces and copies of the old content of in-place writes, of an
    // ended save (gone) and of a running one (this process).
    const std::string stale_temp = ".ostrel32.ini." + gone + ".0.tmp";
    const std::string live_temp = ".ostrel32.ini." + self + ".99.tmp";
    const std::string stale_old = "ostrel32.ini." + gone + ".3f0a9c81d2e4b657.old";
    const std::string live_old = "ostrel32.ini." + self + ".3f0a9c81d2e4b657.old";
    // Has the right beginning and ending, but "backup" where a copy has its random part, so it
    // must be taken for a user's file.
    const std::string not_ours = "ostrel32.ini." + gone + ".backup.old";
    // A pid beyond 32 bits names no process, not the ended one it would wrap to.
    ASSERT_FALSE(platform::process_alive(2147483647));
    // 6442450943 is 4294967296 + 2147483647, so cut to 32 bits it becomes 2147483647, an id just
    // checked to have no process. A sweep that let the number wrap would delete this file.
    const std::string wrapped_temp = ".ostrel32.ini.6442450943.0.tmp";
    const std::string wrapped_old = "ostrel32.ini.6442450943.3f0a9c81d2e4b657.old";
    for (const std::string& name : {stale_temp, live_temp, stale_old, live_old, not_ours, wrapped_temp, wrapped_old}) {
        dir.write(name, "half a file");
    }
    dir.write("other.ini.tmp", "not ours");
    temp_folder.write(stale_old, "old content");
    temp_folder.write(live_old, "old content");
#ifndef _WIN32
    // A link at a stale name is no file of a save: it stays, and so does what it names.
    const auto linked = temp_folder.write("linked.txt", "named by a link");
    const std::string stale_link = "ostrel32.ini." + gone + ".1.old";
    fs::create_symlink(linked, temp_folder.path() / stale_link);
    // A mode of 0640 differs from the 0644 that a new file gets, so the check at the end can tell
    // keeping from creating.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    // In the temporary folder, copies named as earlier versions named them, without the
    // mark of their file: they may be another file's, and stay.
    ASSERT_TRUE(write_config(Config{std::vector<Device>{}, std::nullopt}, file));
    // Of the seven planted files, only the temporary file and the copy that carry the ended
    // process's id are gone.
    EXPECT_EQ(entries(dir.path()), sorted({live_temp, live_old, not_ours, wrapped_temp, wrapped_old, "ostrel32.ini",
                                           "other.ini.tmp"}));
#ifndef _WIN32
    EXPECT_EQ(entries(temp_folder.path()), sorted({"linked.txt", live_old, stale_old, stale_link}));
    // The content behind the link is checked as well, since removing or writing through the link
    // would have changed it.
    EXPECT_EQ(TempDir::read(linked), "named by a link");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#else
    EXPECT_EQ(entries(temp_folder.path()), sorted({live_old, stale_old}));
#endif
}

// The temporary folder is shared by the files of one name in every folder and, for a
// program run as root, by every user: a save sweeps from it only the stale copies of its
// own file's old content that its own user made.
TEST(WriteConfig, SweepsFromTheTemporaryFolderOnlyItsOwnFilesStaleCopies) {
    TempDir dir;
    fs::create_directories(dir.path() / "vendor");
    fs::create_directories(dir.path() / "other");
    // The two files differ in their folder alone, so a sweep that looked only at the file name
    // would confuse their copies.
    const auto file = dir.write("vendor/ostrel32.ini", testing::valid_ini);
    const auto other = dir.write("other/ostrel32.ini", testing::valid_ini);
    TempDir temp_folder;
    const TemporaryFolderOverride temp_override(temp_folder.path());
    constexpr std::uint32_t gone_pid = 4000001;
    ASSERT_FALSE(platform::process_alive(gone_pid));
    ASSERT_FALSE(platform::process_alive(2147483647));
    const std::string gone = std::to_string(gone_pid);
    const std::string self = std::to_string(platform::current_process_id());
    const std::string random = "3f0a9c81d2e4b657.old";
    // The name of a copy of `of` as the process `pid` (a number of any size) keeps it.
    const auto copy_name = [&](const fs::path& of, const std::string& pid) {
        // Asks for the prefix with process id 0 and then replaces that one digit. For
        // "ostrel32.ini", 12 characters long, the digit stands at index 13, behind the dot. This
        // allows ids that would not fit the parameter, such as 18446744073709551617.
        std::string name = file_io::temp_folder_copy_prefix(of, 0) + random;
        return name.replace(utf8(of.filename()).size() + 1, 1, pid);
    };
    struct Case {
        const char* what;
        std::string name;
        bool another_users;
        bool stays;
    };
    // Just the first row may be swept. 18446744073709551617 is one more than 64 bits count, so it
    // would wrap to 1. The row for another user has a process id of its own, 4000002, because with
    // the first row's id both would have the same name.
    std::vector<Case> cases = {
        {"this file's, of an ended save", copy_name(file, gone), false, false},
        {"this file's, of a running save", copy_name(file, self), false, true},
        {"another folder's file of the same name", copy_name(other, gone), false, true},
        {"an earlier version's, without the mark of its file", "ostrel32.ini." + gone + "." + random, false, true},
        {"with a pid beyond 32 bits, which would wrap to an ended one", copy_name(file, "6442450943"), false, true},
        {"with a pid beyond 64 bits", copy_name(file, "18446744073709551617"), false, true},
    };
#ifndef _WIN32
    // Only root makes a file another user's.
    if (::geteuid() == 0) cases.push_back({"another user's", copy_name(file, "4000002"), true, true});
#endif
    std::vector<std::string> staying;
    for (const Case& c : cases) {
        // The path is used only where chown exists, hence the attribute for Windows.
        [[maybe_unused]] const auto planted = temp_folder.write(c.name, "old content");
#ifndef _WIN32
        if (c.another_users) {
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        }
#endif
        if (c.stays) staying.push_back(c.name);
    }
    ASSERT_TRUE(write_config(Config{std::vector<Device>{}, std::nullopt}, file));
    const auto left = entries(temp_folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Checked row by row first, so that a failure names the case.
        EXPECT_EQ(std::count(left.begin(), left.end(), c.name), c.stays ? 1 : 0);
    }
    // The whole listing then shows that the save left no copy of its own behind.
    EXPECT_EQ(left, sorted(staying));
}

TEST(WriteConfig, ANewFileIsReadableByEveryUser) {
#ifdef _WIN32
    GTEST_SKIP() << "a new file takes the access rules of its folder here";
#else
    // This mask takes all rights of group and others from new files. The result can be readable
    // for them only if the writer sets the mode explicitly. The override comes first, so the
    // folder and the template are made under it too.
    const UmaskOverride strict(077);
    TempDir dir;
    const auto template_file = dir.write("template.ini", testing::valid_ini);
    const auto file = dir.path() / "ostrel32.ini";
    ASSERT_TRUE(write_config(Config{std::vector<Device>{}, std::nullopt}, file, template_file));
    // 0644: the owner writes and everyone reads, whatever the mask says.
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

// Fills the folders with links and read-only files at names a writer might pick, and checks that a
// save neither follows a link nor fails on a name in use nor removes what it did not make.
TEST(WriteConfig, FilesPlantedWhereTheWriterWritesChangeNothingOutside) {
#ifdef _WIN32
    GTEST_SKIP() << "links need rights of their own here";
#else
    const ost_test::HeldToPermissionBits held;
    // The three ways in which a save creates a helper file: a temporary file beside the target, a
    // copy of the old content beside it, or that copy in the temporary folder when the target's
    // folder takes no new files.
    enum class Road { Replace, InPlace, InPlaceFolderRefusesCopy };
    struct Case {
        const char* what;
        Road road;
    };
    const Case cases[] = {
        {"replaced through a temporary file", Road::Replace},
        {"written in place, the old content kept beside it", Road::InPlace},
        {"written in place, the old content kept in the temporary folder", Road::InPlaceFolderRefusesCopy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir.path() / "vendor");
        fs::create_directories(dir.path() / "shared");
        // The temporary folder becomes "shared" inside this test's own folder, where its entries
        // can be listed without those of other programs.
        const TemporaryFolderOverride temp_override(dir.path() / "shared");
        const auto file = dir.write("vendor/ostrel32.ini", testing::valid_ini);
        const auto victim = dir.write("victim.txt", "the user's own file\n");
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        // At the names that writers of this process would once have taken (pid and a
        // counter), links to another file of the user and files that may not be written.
        const std::string self = std::to_string(platform::current_process_id());
        // Gives 1200 entries, three for each number: even numbers make 600 links to the victim,
        // odd ones 600 read-only files.
        for (int n = 0; n < 400; ++n) {
            const std::pair<fs::path, std::string> names[] = {
                {dir.path() / "vendor", ".ostrel32.ini." + self + "." + std::to_string(n) + ".tmp"},
                {dir.path() / "vendor", "ostrel32.ini." + self + "." + std::to_string(n) + ".old"},
                {dir.path() / "shared", "ostrel32.ini." + self + "." + std::to_string(n) + ".old"},
            };
            for (const auto& [folder, name] : names) {
                if (n % 2 == 0) {
                    fs::create_symlink(victim, folder / name);
                } else {
                    // The stream is a temporary and closes with this statement, so the text is on
                    // disk before the file loses its write bit.
                    std::ofstream(folder / name) << "planted\n";
                    fs::permissions(folder / name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                }
            }
        }
        // Taken with everything planted. The planted names carry the id of this running process,
        // so a sweep has to leave them and the listing must be the same after the save.
        const auto vendor_before = entries(dir.path() / "vendor");
        const auto shared_before = entries(dir.path() / "shared");

        const Config config{std::vector<Device>{{"Dev", std::nullopt, std::nullopt, 0, std::nullopt}}, std::nullopt};
        // The failure is kept as text and asserted later, when the folder is open again.
        std::optional<std::string> failure;
        // write_config takes the replacing road when the folder accepts new files. The in-place
        // roads therefore call file_io::write_in_place directly, as the folder of the second case
        // is open.
        if (c.road == Road::Replace) {
            auto result = write_config(config, file);
            if (!result) failure = result.error().message;
        } else {
            // The folder is locked for the third road only, since the second operand is not
            // evaluated for the others.
            if (c.road == Road::InPlaceFolderRefusesCopy && !lock_folder(dir.path() / "vendor")) {
                GTEST_SKIP() << "this user may create files in read-only folders";
            }
            auto result = file_io::write_in_place(file, "[VendorInformation]\r\nDeviceName=Dev\r\n");
            fs::permissions(dir.path() / "vendor", fs::perms::owner_all);
            if (!result) failure = file_io::error_text(result.error());
        }
        ASSERT_FALSE(failure) << *failure;
        EXPECT_NE(TempDir::read(file).find("DeviceName=Dev\r\n"), std::string::npos);
        EXPECT_EQ(TempDir::read(victim), "the user's own file\n");
        // Equal listings mean that the writer removed its own helper file and left the planted
        // ones.
        EXPECT_EQ(entries(dir.path() / "vendor"), vendor_before);
        EXPECT_EQ(entries(dir.path() / "shared"), shared_before);
        for (const fs::path& folder : {dir.path() / "vendor", dir.path() / "shared"}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                // symlink_status looks at the link itself, whereas status would follow it to the
                // victim and never report a link.
                if (fs::is_symlink(entry.symlink_status())) {
                    EXPECT_EQ(fs::read_symlink(entry.path()), victim);
                } else if (entry.path() != file) {
                    EXPECT_EQ(TempDir::read(entry.path()), "planted\n");
                }
            }
        }
    }
#endif
}

// Saves the configuration file args[0] args[1] times in a row, each time with other
// devices; the messages of failed saves go to the file args[2]. Exit code: 0 when every
// save succeeded, else 1.
OST_SCENARIO(save_repeatedly) {
    // Its own exit code tells a wrong call from a failed save.
    if (args.size() != 3) return 3;
    // Opened before the first save, so the file exists and can be measured even when nothing
    // fails.
    std::ofstream failures(fs::u8path(args[2]), std::ios::binary);
    const int saves = std::stoi(args[1]);
    for (int i = 0; i < saves; ++i) {
        // The number and the process id make the content of each save different, so the writers
        // really compete with unlike texts.
        const Config config{std::vector<Device>{{fmt::format("Dev {} of {}", i, platform::current_process_id()),
                                                 std::nullopt, std::nullopt, 0, std::nullopt}},
                            std::nullopt};
        if (auto saved = write_config(config, fs::u8path(args[0])); !saved) failures << saved.error().message << "\n";
    }
    // Closing flushes the stream; measured earlier, the size could be 0 with messages still in the
    // buffer.
    failures.close();
    return fs::file_size(fs::u8path(args[2])) == 0 ? 0 : 1;
}

// Four processes save the same file 15 times each, 60 saves in all. Separate processes are used
// because the helper names carry the process id and the writers must not share memory.
TEST(WriteConfig, WritersOfOneFileAtOnceAllSucceed) {
    TempDir dir;
    const auto file = dir.write("ostrel32.ini", testing::valid_ini);
    std::vector<platform::Process> writers;
    for (int i = 0; i < 4; ++i) {
        // Each writer has its own file for messages, so they do not mix and can be shown for the
        // writer that failed.
        auto started = ost_test::start_scenario(
            "save_repeatedly", {utf8(file), "15", utf8(dir.path() / fmt::format("failures{}.txt", i))});
        ASSERT_TRUE(started) << started.error().message;
        writers.push_back(std::move(*started));
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
        // The wait is limited, so writers that block each other fail the test and do not hang it.
        EXPECT_EQ(writers[i].wait(std::chrono::minutes(2)), 0)
            << TempDir::read(dir.path() / fmt::format("failures{}.txt", i));
    }
    // Which save came last is open, but the file must be one complete save and no mixture.
    EXPECT_EQ(library_verdict(file), "");
}

// A replacing save needs a new file in the folder. Where that is refused but the file itself is
// writable, write_config has to fall back to writing in place, with the copy of the old content
// kept elsewhere.
TEST(WriteConfig, AWritableFileInAFolderThatRefusesNewFilesIsWrittenInPlace) {
#ifdef _WIN32
    GTEST_SKIP() << "folder permissions are not POSIX modes here";
#else
    const ost_test::HeldToPermissionBits held;
    TempDir dir;
    fs::create_directories(dir.path() / "locked");
    const auto file = dir.write("locked/ostrel32.ini", testing::valid_ini);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (!lock_folder(dir.path() / "locked")) GTEST_SKIP() << "this user may create files in read-only folders";
    auto result = write_config(Config{std::vector<Device>{{"Dev", std::nullopt, std::nullopt, 0, std::nullopt}}, std::nullopt}, file);
    // Opened again before the assertions, which may leave the test.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_NE(TempDir::read(file).find("DeviceName=Dev\r\n"), std::string::npos);
    // No helper file may stay beside the target.
    EXPECT_EQ(entries(dir.path() / "locked"), (std::vector<std::string>{"ostrel32.ini"}));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

// A configuration file of `old_size` bytes in a folder of its own, and the `new_size` bytes
// meant to replace its content ('o' and 'n' repeated, each with a line end).
struct InPlaceTarget {
    // Both sizes must be at least 1: the line feed takes one byte, and 0 - 1 would wrap to a huge
    // length.
    InPlaceTarget(std::size_t old_size, std::size_t new_size)
        : old_content(std::string(old_size - 1, 'o') + "\n"),
          new_content(std::string(new_size - 1, 'n') + "\n"),
          file(dir.write("ostrel32.ini", old_content)) {}
    // Members are set up in the order of declaration, and `file` is made from `dir` and
    // `old_content`. It therefore has to stay behind both. The tests also unpack the members in
    // this order.
    TempDir dir;
    const std::string old_content;
    const std::string new_content;
    const fs::path file;
};

#ifndef _WIN32
// Writes the content of the file args[1] in place over the file args[0], with the size
// of the files this process may write limited to args[2] bytes. Exit code 0: written;
// 1: refused as too large; 2: another failure.
OST_SCENARIO(write_in_place_with_size_limit) {
    // Codes 3 and 4 stand for a wrong call and a limit that could not be set, so neither passes
    // for a result of the write.
    if (args.size() != 3) return 3;
    const std::string content = TempDir::read(fs::u8path(args[1]));
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    // Only the soft limit is changed. Lowering it needs no special rights as long as it stays
    // within the hard one.
    limit.rlim_cur = std::stoul(args[2]);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    auto written = file_io::write_in_place(fs::u8path(args[0]), content);
    if (written) return 0;
    // The system's error for passing the limit compares equal to file_too_large, which tells the
    // expected refusal from other trouble.
    return written.error().code == std::errc::file_too_large ? 1 : 2;
}
#endif

TEST(WriteConfig, AnInPlaceWriteThatFailsHalfWayLeavesTheOldContentWhole) {
#ifdef _WIN32
    GTEST_SKIP() << "no file size limit to make a write fail here";
#else
    struct Case {
        const char* what;
        std::size_t old_size, new_size, limit;
        int exit_code;
    };
    // With a limit of 6000 bytes, 9000 new bytes cannot be written whole. In the second row a copy
    // of the 9000 old bytes would not fit either, so the writer has to give up before it harms the
    // old content. The last two rows stay far below their limit and must succeed.
    const Case cases[] = {
        {"the new content grows past the limit", 3000, 9000, 6000, 1},
        {"the old content already passes the limit", 9000, 9000, 6000, 1},
        {"growing within the limit", 3000, 9000, 64000, 0},
        {"shrinking", 9000, 3000, 64000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InPlaceTarget target(c.old_size, c.new_size);
        const auto& [dir, old_content, new_content, file] = target;
        const auto source = dir.write("new.txt", new_content);
        // Run in a child process, because the limit and the ignored signal would otherwise remain
        // in force for the tests that follow.
        const auto result = ost_test::run_scenario("write_in_place_with_size_limit",
                                                   {utf8(file), utf8(source), std::to_string(c.limit)});
        EXPECT_EQ(result.exit_code, c.exit_code);
        const std::string after = TempDir::read(file);
        // The file must hold one content or the other, whole. On a failure the size and the number
        // of 'o' characters describe a mixture better than thousands of printed bytes.
        EXPECT_TRUE(after == (c.exit_code == 0 ? new_content : old_content))
            << after.size() << " bytes, " << std::count(after.begin(), after.end(), 'o') << " of them old";
    }
#endif
}

// The system's writer, except that the calls of write_at named in `failing` (counted from
// 1) write only the first part of their bytes and then fail: the first failing call half
// of them, the next a quarter, so that a failed putting back leaves changed bytes behind.
file_io::InPlaceWriter failing_writer(std::vector<int> failing, int& calls) {
    file_io::InPlaceWriter writer = file_io::system_writer();
    // `failing` is copied into the function object, while `calls` is a reference: the caller's
    // counter must live as long as the writer and shows how far it came.
    writer.write_at = [failing, &calls](const fs::path& file, std::uintmax_t offset, std::string_view bytes)
        -> ost::Result<void, std::error_code> {
        // Counts the calls that succeed as well, so the numbers in `failing` are positions in the
        // whole sequence of writes.
        ++calls;
        const auto failure = std::find(failing.begin(), failing.end(), calls);
        if (failure == failing.end()) return file_io::system_writer().write_at(file, offset, bytes);
        // The divisor is 2 for the first failing call and 4 for the second. With 9000 bytes, 4500
        // new ones are written and 2250 old ones put back, so 2250 stay changed. Were it half both
        // times, putting back would happen to restore all that was changed.
        const std::size_t part = bytes.size() / (std::size_t{2} << (failure - failing.begin()));
        (void)file_io::system_writer().write_at(file, offset, bytes.substr(0, part));
        return ost::fail(std::make_error_code(std::errc::io_error));
    };
    return writer;
}

// Makes chosen steps of an in-place write fail. As long as the old content can be put back, the
// error carries the system's code alone; when that fails too, the error must also name the copy
// that still holds it.
TEST(WriteConfig, AnInPlaceWriteWhoseRestoreFailsTooSaysWhereTheOldContentIsKept) {
    struct Case {
        const char* what;
        std::size_t old_size, new_size;
        std::vector<int> failing;
        bool written, damaged;
    };
    // A growing file takes one more call: the first makes the space, the second writes and the
    // third puts back. With equal sizes the first call writes and the second puts back. That is
    // why the last row fails calls 2 and 3 and the one before it calls 1 and 2.
    const Case cases[] = {
        {"written", 3000, 9000, {}, true, false},
        {"the space cannot be made", 3000, 9000, {1}, false, false},
        {"the write fails, the old content goes back", 9000, 9000, {1}, false, false},
        {"the write and putting back fail", 9000, 9000, {1, 2}, false, true},
        {"a longer write and putting back fail", 3000, 9000, {2, 3}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InPlaceTarget target(c.old_size, c.new_size);
        const auto& [dir, old_content, new_content, file] = target;
        int calls = 0;
        const auto result = file_io::write_in_place(file, new_content, failing_writer(c.failing, calls));
        EXPECT_EQ(result.has_value(), c.written);
        if (c.written) {
            EXPECT_TRUE(TempDir::read(file) == new_content);
        } else if (!c.damaged) {
            // The empty path says that no copy was kept, because the file itself has its old
            // content.
            EXPECT_EQ(result.error(), (file_io::WriteError{std::make_error_code(std::errc::io_error), {}}));
            EXPECT_TRUE(TempDir::read(file) == old_content);
        } else {
            // The copy is left for the user and is the only whole version of the old content at
            // this point.
            const fs::path kept = result.error().old_content;
            EXPECT_EQ(kept.parent_path(), dir.path());
            EXPECT_TRUE(TempDir::read(kept) == old_content);
#ifndef _WIN32
            EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
            // Confirms that the file really was damaged; otherwise this row would prove nothing
            // about the copy.
            EXPECT_FALSE(TempDir::read(file) == old_content);
            EXPECT_EQ(file_io::error_text(result.error()),
                      file_io::error_text(std::make_error_code(std::errc::io_error)) +
                          "; the file may be damaged, its old content is kept in " + utf8(kept));
            // Removed here so that the listing below can demand the same result for every row.
            fs::remove(kept);
        }
        // Nothing but the file stays behind, unless it is all that holds the old content.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"ostrel32.ini"}));
    }
}

TEST(WriteConfig, AnInPlaceWriteKeepsTheOldContentInTheTemporaryFolderWhenTheFileOnesRefusesIt) {
#ifdef _WIN32
    GTEST_SKIP() << "folder permissions are not POSIX modes here";
#else
    const ost_test::HeldToPermissionBits held;
    TempDir dir;
    fs::create_directories(dir.path() / "locked");
    const auto file = dir.write("locked/ostrel32.ini", "old\n");
    if (!lock_folder(dir.path() / "locked")) GTEST_SKIP() << "this user may create files in read-only folders";
    int calls = 0;
    // The file grows from 4 to 12 bytes, so call 1 makes the space; calls 2 and 3, the write and
    // the putting back, fail and force the copy to be kept.
    const auto result = file_io::write_in_place(file, "new content\n", failing_writer({2, 3}, calls));
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(result);
    const fs::path kept = result.error().old_content;
    // The file's own folder is locked, so the copy has to lie in the temporary folder, which this
    // test does not override.
    EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(kept.filename().string().rfind("ostrel32.ini.", 0), 0u) << kept;
    EXPECT_EQ(TempDir::read(kept), "old\n");
    // Only its owner reads it there, among the files of every user.
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The copy lies outside this test's own folder, whose removal would not reach it.
    fs::remove(kept);
    EXPECT_EQ(entries(dir.path() / "locked"), (std::vector<std::string>{"ostrel32.ini"}));
#endif
}

// The copy that a failed in-place write keeps in the temporary folder is its file's: saving
// a file of the same name in another folder leaves it, and so does saving its own file
// while the copy is another user's; once the process that kept it has ended, the next
// whole save of its own file removes it.
TEST(WriteConfig, ACopyKeptInTheTemporaryFolderIsSweptOnlyByItsOwnFilesSave) {
#ifdef _WIN32
    GTEST_SKIP() << "folder permissions are not POSIX modes here";
#else
    TempDir dir;
    fs::create_directories(dir.path() / "locked");
    fs::create_directories(dir.path() / "other");
    fs::create_directories(dir.path() / "shared");
    const TemporaryFolderOverride temp_override(dir.path() / "shared");
    const auto file = dir.write("locked/ostrel32.ini", "old\n");
    const auto other = dir.write("other/ostrel32.ini", "another file\n");
    // Declared outside the block because the steps after it work on the copy.
    fs::path kept;
    {
        // The block ends `held` before the checks further down that need the rights of root.
        const ost_test::HeldToPermissionBits held;
        if (!lock_folder(dir.path() / "locked")) GTEST_SKIP() << "this user may create files in read-only folders";
        int calls = 0;
        // Growing from 4 to 12 bytes, with the write and the putting back failing, leaves a copy
        // with a name that the writer itself made, mark included.
        const auto result = file_io::write_in_place(file, "new content\n", failing_writer({2, 3}, calls));
        fs::permissions(dir.path() / "locked", fs::perms::owner_all);
        ASSERT_FALSE(result);
        kept = result.error().old_content;
    }
    ASSERT_EQ(kept.parent_path(), dir.path() / "shared");
    // As if the process that kept it had ended.
    const std::string self_part = "ostrel32.ini." + std::to_string(platform::current_process_id()) + ".";
    std::string name = utf8(kept.filename());
    ASSERT_EQ(name.rfind(self_part, 0), 0u) << name;
    // Just the process id in the name is exchanged. The rest, by which the copy is known as this
    // file's, stays as the writer made it.
    name.replace(0, self_part.size(), "ostrel32.ini.4000001.");
    ASSERT_FALSE(platform::process_alive(4000001));
    const fs::path stale = kept.parent_path() / name;
    fs::rename(kept, stale);

    // Saves the file of the same name in the other folder; its sweep sees the copy and must leave
    // it.
    ASSERT_TRUE(file_io::replace_file(other, "saved\n"));
    EXPECT_TRUE(fs::exists(stale)) << "another folder's save removed the copy";
    // Only root can give a file to another user, so other users pass over this part.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(stale.c_str(), 65534, 65534), 0);
        ASSERT_TRUE(file_io::replace_file(file, "saved\n"));
        EXPECT_TRUE(fs::exists(stale)) << "the copy of another user was removed";
        // Given back to root, the user running the test here, so that the next save may sweep it.
        ASSERT_EQ(::chown(stale.c_str(), 0, 0), 0);
    }
    // The copy is now this file's, of this user and of an ended process. All three must hold for
    // it to be removed.
    ASSERT_TRUE(file_io::replace_file(file, "saved again\n"));
    EXPECT_FALSE(fs::exists(stale)) << "the file's own stale copy stayed";
    // The folder is empty, so the saves themselves left nothing there either.
    EXPECT_EQ(entries(dir.path() / "shared"), std::vector<std::string>{});
#endif
}

// A loaded value is unset when its key is missing or its text is not understood, and this does not
// make the load fail. Broken vendor data, as in the last step, does.
TEST(ReadConfig, ExtractsTheEditableValues) {
    struct Case {
        std::string text;
        std::optional<std::vector<Device>> devices;
        DebugConfig debug;
    };
    using testing::with;
    const DebugConfig usual{2, "C:\\logs\\ostrel32.log", 1024, LogMode::Append};
    const Device second{"Second", {}, {}, 0, 1};
    // A device list left unset is not compared. "01" is no mode and "DEBUG" no level, so both read
    // as unset. In DeviceParams the key "ean" counts like "EAN", a later EAN replaces an empty
    // one, and Serial=x and Chan=-1 are dropped. An EAN that is given but empty reads as an empty
    // text and not as unset.
    const Case cases[] = {
        {testing::valid_ini, std::vector<Device>{Device{"Bus box", "23-30430-00823-7", 1234, {}, 2}, second}, usual},
        {with("DebugMode=1", "DebugMode=01"), std::nullopt, DebugConfig{2, "C:\\logs\\ostrel32.log", 1024, {}}},
        {with("DebugLevel=2", "DebugLevel=DEBUG"), std::nullopt, DebugConfig{{}, "C:\\logs\\ostrel32.log", 1024, LogMode::Append}},
        {with("DebugLevel=2\nDebugFile=C:\\logs\\ostrel32.log\nDebugFileSize=1024\nDebugMode=1\n", "DebugLevel=-1\n"),
         std::nullopt, DebugConfig{-1, {}, {}, {}}},
        {with("DeviceParams=EAN=23-30430-00823-7,Serial=1234", "DeviceParams=ean=23-30430-00823-7, Serial=1234"),
         std::vector<Device>{Device{"Bus box", "23-30430-00823-7", 1234, {}, 2}, second}, usual},
        {with("DeviceParams=EAN=23-30430-00823-7,Serial=1234", "DeviceParams=EAN=,Serial=x,EAN=9,Chan=-1"),
         std::vector<Device>{Device{"Bus box", "9", {}, {}, 2}, second}, usual},
        {with("DeviceParams=EAN=23-30430-00823-7,Serial=1234", "DeviceParams=EAN=,Serial=x"),
         std::vector<Device>{Device{"Bus box", "", {}, {}, 2}, second}, usual},
        {with("DeviceParams=EAN=23-30430-00823-7,Serial=1234", "DeviceParams=Serial=18446744073709551615"),
         std::vector<Device>{Device{"Bus box", {}, 18446744073709551615ull, {}, 2}, second}, usual},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.write("ostrel32.ini", c.text);
        auto config = read_config(file);
        ASSERT_TRUE(config) << config.error().message << "\n" << c.text;
        // Both parts are present for any file that loads, even where single debug values are
        // unset.
        ASSERT_TRUE(config->devices);
        ASSERT_TRUE(config->debug);
        if (c.devices) {
            EXPECT_EQ(*config->devices, *c.devices) << c.text;
        }
        EXPECT_EQ(*config->debug, c.debug) << c.text;
    }

    TempDir dir;
    // The text parses, so the refusal and its message come from the check of the vendor values.
    auto invalid = read_config(dir.write("bad.ini", with("RP1210=C", "RP1210=c")));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "RP1210 version mismatch");
}

TEST(ReadConfig, HandWrittenDeviceParamsReadAsTheLibraryReadsThemAndSurviveASave) {
    struct Case {
        const char* params;
        Device expected;
    };
    // Keys count in any case, blanks around keys and values are dropped, "channel" stands for
    // "chan", and of repeated keys the last one wins: Serial=1,Serial=2 gives 2.
    const Case cases[] = {
        {"EAN=20-00000-01234-5, Serial=12345, Chan=0", Device{"Second", "20-00000-01234-5", 12345, 0, 1}},
        {"serial=777, chan=1", Device{"Second", {}, 777, 1, 1}},
        {" Ean = 2000000123455 ,SERIAL=5,channel=3 ", Device{"Second", "2000000123455", 5, 3, 1}},
        {"Serial=1,Serial=2,Chan=4,Chan=5", Device{"Second", {}, 2, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        TempDir dir;
        // Replaces the parameters of the second device and leaves the first as it is, hence index
        // 1 below.
        const auto file = dir.write("ostrel32.ini", testing::with("DeviceParams=Chan=0", std::string("DeviceParams=") + c.params));
        auto config = read_config(file);
        ASSERT_TRUE(config) << config.error().message;
        ASSERT_EQ(config->devices->size(), 2u);
        EXPECT_EQ(config->devices->at(1), c.expected);

        // The library picks the same serial number and channel.
        auto library = parse_device_params(DeviceInfo{2, "", "Second", c.params, 1, 1, 0});
        ASSERT_TRUE(library) << library.error().message;
        EXPECT_EQ(library->serial, c.expected.serial);
        EXPECT_EQ(library->channel, c.expected.channel);

        // A save of another change writes the device with them.
        config->debug = DebugConfig{4, {}, {}, {}};
        // The loaded device list is part of this config, so the save writes the devices anew in
        // the fixed form instead of keeping the handwritten line.
        ASSERT_TRUE(write_config(*config, file));
        auto saved = read_config(file);
        ASSERT_TRUE(saved) << saved.error().message;
        // The spelling may have changed, but the values must not.
        EXPECT_EQ(saved->devices, config->devices) << TempDir::read(file);
    }
}

// Checks the default path and the helpers that number the devices and pick sections by name.
TEST(DeviceConfig, DefaultPathAndSectionNames) {
    TempDir dir;
    const auto previous = platform::environment("OSTREL_WINDOWS_DIR");
    platform::set_environment("OSTREL_WINDOWS_DIR", dir.path().string());
    auto path = default_config_path();
    const auto expected = platform::windows_directory() / "ostrel32.ini";  // POSIX: from the variable
    // Restored after both paths have been computed and before the assertions, so a failure does
    // not leave the variable changed for other tests.
    platform::set_environment("OSTREL_WINDOWS_DIR", previous);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, expected);

    // Ids count from 1 and are decimal texts; zero devices give an empty list.
    EXPECT_EQ(device_ids(3), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_TRUE(device_ids(0).empty());
    // The sections stand out of order on purpose: the names come back in the order of the file,
    // not sorted by number, and a name without any number counts as a device section too.
    auto doc = IniDocument::parse("[ProtocolInformation2]\n[DeviceInformation]\n[X]\n[ProtocolInformation1]\n[DeviceInformation7]\n");
    ASSERT_TRUE(doc);
    EXPECT_EQ(device_section_names(*doc), (std::vector<std::string>{"DeviceInformation", "DeviceInformation7"}));
    EXPECT_EQ(protocol_section_names(*doc), (std::vector<std::string>{"ProtocolInformation2", "ProtocolInformation1"}));
}

}  // namespace
}  // namespace ostrel32::config
