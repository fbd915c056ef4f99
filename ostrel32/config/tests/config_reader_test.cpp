/*
 * Tests the INI reader on real files in temporary folders, then the choice of the configuration
 * path and the parser for device parameters. Most reader cases take the text of valid_ini, change
 * one place through `with`, and pass it to read_text, which writes the file and returns both
 * status and config. Tables pair each text with an exact message or a check on the values. The
 * permission test hands its read to a scenario that may give up root, and the path test changes
 * process-wide state that it has to put back.
 */
#include "config/config_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "ini_fixtures.hpp"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace ostrel32::config {
namespace {

namespace fs = std::filesystem;
using testing::valid_ini;
using testing::with;

// The config travels with the status because the failure cases look at both: the message and the
// `valid` flag of a config that was only partly read.
struct ReadOutcome {
    VendorConfig config;
    ost::Status status;
};

// Each call writes the file into a temporary folder of its own, so no case can see what an earlier
// one left behind.
ReadOutcome read_text(const std::string& content) {
    ost_test::TempDir dir;
    const auto file = dir.write("ostrel32.ini", content);
    ReadOutcome out;
    // Copying through iterators works whether u8string() returns std::string, as in C++17, or a
    // string of char8_t, as in C++20.
    const auto u8 = file.u8string();
    out.status = read_vendor_config(out.config, std::string(u8.begin(), u8.end()));
    return out;
}

TEST(ConfigReader, ReadsEveryValueOfAValidFile) {
    auto r = read_text(valid_ini);
    ASSERT_TRUE(r.status) << r.status.error().message;
    EXPECT_TRUE(r.config.valid);
    // An ASSERT leaves the test at once, which keeps the dereference below from touching an empty
    // `vendor`.
    ASSERT_TRUE(r.config.vendor);
    // The values are matched by position, not by name, so the list has to be kept in step with the
    // members of VendorInfo.
    VendorInfo expected_vendor{"C", "6.1", "OSTREL32_MSG", "OSTREL32_ERR", 1000, true, 2,
                               "C:\\logs\\ostrel32.log", 1024, 1, 1, {4, 5}, {1, 2}, 1, true,
                               {1, 2}, {1, 2}};
    EXPECT_EQ(*r.config.vendor, expected_vendor);
    ASSERT_EQ(r.config.devices.size(), 2u);
    // DeviceParams is expected back as one unsplit string; taking it apart is the work of
    // parse_device_params. The comma in the description stays too, since only keys that hold lists
    // are split at commas.
    EXPECT_EQ(r.config.devices.at(1),
              (DeviceInfo{1, "Bus box, USB", "Bus box", "EAN=23-30430-00823-7,Serial=1234", 2, 2, 0}));
    EXPECT_EQ(r.config.devices.at(2), (DeviceInfo{2, "Second, USB", "Second", "Chan=0", 1, 1, 0}));
    ASSERT_EQ(r.config.protocols.size(), 2u);
    EXPECT_EQ(r.config.protocols.at(2),
              (ProtocolInfo{"J1939", "SAE J1939 Protocol", "250,500,Auto", "", {1, 2}}));
}

TEST(ConfigReader, FailingFilesGiveTheirMessage) {
    struct Case {
        // A whole INI file, not just the changed entry, so the rest of it has to be good enough
        // for the reader to reach the intended problem.
        std::string text;
        const char* message;
    };
    // Several numbers lie one step outside their type: 4294967296 is 2^32, 2147483648 is one more
    // than a signed 32-bit value holds, and 256 is one more than a byte holds. The duplicates rest
    // on IDs being compared as numbers: "01" and "+1" both mean 1. The "01" case also changes
    // DeviceID to 1, as otherwise the ID would not match its section. Cutting the file before the
    // first protocol section gives "No ProtocolInformation sections found" even though the vendor
    // lists protocols 1 and 2, so that check comes before the search for single IDs.
    const Case cases[] = {
        // File level.
        // The reader's own problems name the line.
        {with("[VendorInformation]", "[VendorInformation]\n ; indented comment"),
         "Failed to parse INI file: line 2: a comment must start in the first column"},
        {with("Version=6.1\n", "Version=6.1\njust words\n"), "Failed to parse INI file: line 4: expected key=value"},
        {with("[VendorInformation]", "[VendorInformation"),
         "Failed to parse INI file: line 1: section header without closing bracket"},
        {with("Version=6.1\n", "=no key\n"), "Failed to parse INI file: line 3: missing key"},
        {with("MessageString=OSTREL32_MSG", "MessageString=\xE9t\xE9"),
         "Failed to read INI file: stream did not contain valid UTF-8"},
        {with("[VendorInformation]", "[vendorinformation]"), "VendorInformation section not found"},
        {"", "VendorInformation section not found"},
        // Vendor keys, in table order.
        {with("RP1210=C\n", ""), "Missing RP1210"},
        {with("RP1210=C\n", "rp1210=C\n"), "Missing RP1210"},
        {with("RP1210=C\n", "RP1210=c\n"), "RP1210 version mismatch"},
        {with("RP1210=C\n", "RP1210=B\n"), "RP1210 version mismatch"},
        {with("Version=6.1\n", ""), "Missing Version"},
        {with("MessageString=OSTREL32_MSG\n", ""), "Missing MessageString"},
        {with("ErrorString=OSTREL32_ERR\n", ""), "Missing ErrorString"},
        {with("TimestampWeight=1000\n", ""), "Missing TimestampWeight"},
        {with("TimestampWeight=1000", "TimestampWeight=-1"), "Failed to parse TimestampWeight"},
        {with("TimestampWeight=1000", "TimestampWeight=4294967296"), "Failed to parse TimestampWeight"},
        {with("TimestampWeight=1000", "TimestampWeight=++1"), "Failed to parse TimestampWeight"},
        {with("TimestampWeight=1000", "TimestampWeight="), "Failed to parse TimestampWeight"},
        {with("AutoDetectCapable=yes\n", ""), "Missing AutoDetectCapable"},
        {with("DebugLevel=2\n", ""), "Missing DebugLevel"},
        {with("DebugLevel=2", "DebugLevel=2147483648"), "Failed to parse DebugLevel"},
        {with("DebugLevel=2", "DebugLevel=-+1"), "Failed to parse DebugLevel"},
        {with("DebugLevel=2", "DebugLevel=debugging"), "Failed to parse DebugLevel"},
        {with("DebugFile=C:\\logs\\ostrel32.log\n", ""), "Missing DebugFile"},
        {with("DebugFileSize=1024\n", ""), "Missing DebugFileSize"},
        {with("DebugFileSize=1024", "DebugFileSize=1k"), "Failed to parse DebugFileSize"},
        {with("DebugMode=1\n", ""), "Missing DebugMode"},
        {with("DebugMode=1", "DebugMode=-1"), "Failed to parse DebugMode"},
        {with("NumberOfRTSCTSSessions=1\n", ""), "Missing NumberOfRTSCTSSessions"},
        {with("NumberOfRTSCTSSessions=1", "NumberOfRTSCTSSessions=x"), "Failed to parse NumberOfRTSCTSSessions"},
        {with("CANFormatsSupported=4,5\n", ""), "Missing CANFormatsSupported"},
        {with("CANFormatsSupported=4,5", "CANFormatsSupported=4,256"), "Failed to parse CANFormatsSupported"},
        {with("CANFormatsSupported=4,5", "CANFormatsSupported=4,,5"), "Failed to parse CANFormatsSupported"},
        {with("CANFormatsSupported=4,5", "CANFormatsSupported="), "Failed to parse CANFormatsSupported"},
        {with("J1939FormatsSupported=1,2\n", ""), "Missing J1939FormatsSupported"},
        {with("J1939FormatsSupported=1,2", "J1939FormatsSupported=1,-2"), "Failed to parse J1939FormatsSupported"},
        {with("J1939Addresses=1\n", ""), "Missing J1939Addresses"},
        {with("J1939Addresses=1", "J1939Addresses=0x1"), "Failed to parse J1939Addresses"},
        {with("CANAutoBaud=true\n", ""), "Missing CANAutoBaud"},
        {with("Devices=1,2\nProtocols", "Protocols"), "Missing Devices"},
        {with("Devices=1,2\nProtocols", "Devices=1,x\nProtocols"), "Failed to parse Devices"},
        {with("Protocols=1,2\n", ""), "Missing Protocols"},
        {with("Protocols=1,2", "Protocols="), "Failed to parse Protocols"},
        {with("Protocols=1,2", "Protocols=1,,2"), "Failed to parse Protocols"},
        // Device sections.
        {with("[DeviceInformation2]", "[DeviceInformation]"), "Invalid DeviceInformation section name"},
        {with("[DeviceInformation2]", "[DeviceInformation 2]"), "Invalid DeviceInformation section name"},
        {with("[DeviceInformation2]", "[DeviceInformation-2]"), "Invalid DeviceInformation section name"},
        {with("[DeviceInformation2]", "[DeviceInformation4294967296]"), "Invalid DeviceInformation section name"},
        {with("DeviceID=1\n", ""), "Missing DeviceID"},
        {with("DeviceID=1", "DeviceID=one"), "Failed to parse DeviceID"},
        {with("DeviceDescription=Bus box, USB\n", ""), "Missing DeviceDescription"},
        {with("DeviceName=Bus box\n", ""), "Missing DeviceName"},
        {with("DeviceParams=Chan=0\n", ""), "Missing DeviceParams"},
        {with("MultiCANChannels=2\n", ""), "Missing MultiCANChannels"},
        {with("MultiCANChannels=2", "MultiCANChannels=2.0"), "Failed to parse MultiCANChannels"},
        {with("MultiJ1939Channels=2\n", ""), "Missing MultiJ1939Channels"},
        {with("MultiJ1939Channels=2", "MultiJ1939Channels=-2"), "Failed to parse MultiJ1939Channels"},
        {with("MultiISO15765Channels=0\n", ""), "Missing MultiISO15765Channels"},
        {with("MultiISO15765Channels=0", "MultiISO15765Channels=no"), "Failed to parse MultiISO15765Channels"},
        {with("DeviceID=2", "DeviceID=3"), "DeviceID does not match section ID"},
        {with(with("[DeviceInformation2]", "[DeviceInformation01]"), "DeviceID=2", "DeviceID=1"),
         "Duplicate DeviceInformation"},
        // Protocol sections.
        {with("[ProtocolInformation2]", "[ProtocolInformation]"), "Invalid ProtocolInformation section name"},
        {with("[ProtocolInformation2]", "[ProtocolInformationJ]"), "Invalid ProtocolInformation section name"},
        {with("ProtocolString=CAN\n", ""), "Missing ProtocolString"},
        {with("ProtocolDescription=CAN Network Protocol\n", ""), "Missing ProtocolDescription"},
        {with("ProtocolSpeed=125,250,500,1000,Auto\n", ""), "Missing ProtocolSpeed"},
        {with("ProtocolParams=\nDevices=1,2\n\n", "Devices=1,2\n\n"), "Missing ProtocolParams"},
        {with("ProtocolParams=\nDevices=1,2\n\n", "ProtocolParams=\n\n"), "Missing Devices"},
        {with("ProtocolParams=\nDevices=1,2\n\n", "ProtocolParams=\nDevices=1;2\n\n"), "Failed to parse Devices"},
        {with("[ProtocolInformation2]", "[ProtocolInformation+1]"), "Duplicate ProtocolInformation"},
        // Cross checks after the last section.
        {with("Devices=1,2\nProtocols", "Devices=1,2,3\nProtocols"),
         "Device ID in vendor info not found in DeviceInformation sections"},
        {with("Protocols=1,2", "Protocols=1,3"),
         "Protocol ID in vendor info not found in ProtocolInformation sections"},
        {valid_ini.substr(0, valid_ini.find("[ProtocolInformation1]")), "No ProtocolInformation sections found"},
        {with(valid_ini.substr(0, valid_ini.find("[ProtocolInformation1]")), "Protocols=1,2", "Protocols=1"),
         "No ProtocolInformation sections found"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        // This has to be an ASSERT because the next line asks the status for its error, which is
        // there only after a failure. The whole file text is printed, as the cases have no names
        // of their own.
        ASSERT_FALSE(r.status) << "expected \"" << c.message << "\" for:\n" << c.text;
        EXPECT_EQ(r.status.error().message, c.message) << c.text;
        // `valid` has to stay false however far the reader came, so that a partly filled config is
        // not taken for a complete one.
        EXPECT_FALSE(r.config.valid);
    }
}

// Shows how far a file may stray from the usual form and still be read, and which value results. A
// successful read alone is not enough, since some odd values are accepted with a meaning that may
// surprise, such as AutoDetectCapable=true giving false.
TEST(ConfigReader, AcceptedVariantsAndTheirValues) {
    struct Case {
        std::string text;
        // Runs only after the read was asserted to have succeeded, which is why the checks use
        // `vendor` without testing it first.
        std::function<void(const VendorConfig&)> check;
    };
    // The two flags know different words: AutoDetectCapable is true for "yes" and CANAutoBaud for
    // "true", in either case of letters, and the other words tried here give false instead of an
    // error. Empty items are skipped in the vendor's Devices list, so "1,,2," gives 1 and 2,
    // whereas the failing cases refuse them in Protocols and CANFormatsSupported. For the repeated
    // vendor section, 20 is the length of "[VendorInformation]" with its line feed, so the substr
    // takes the entries from there up to the first blank line and puts them under a second header.
    const Case cases[] = {
        {"\xEF\xBB\xBF" + valid_ini, [](const VendorConfig& c) { EXPECT_EQ(c.vendor->rp1210, "C"); }},
        {with("RP1210=C", "RP1210 : C  "), [](const VendorConfig& c) { EXPECT_EQ(c.vendor->rp1210, "C"); }},
        {with("RP1210=C", "RP1210='C'"), [](const VendorConfig& c) { EXPECT_EQ(c.vendor->rp1210, "C"); }},
        {with("AutoDetectCapable=yes", "AutoDetectCapable=YES"),
         [](const VendorConfig& c) { EXPECT_TRUE(c.vendor->auto_detect_capable); }},
        {with("AutoDetectCapable=yes", "AutoDetectCapable=true"),
         [](const VendorConfig& c) { EXPECT_FALSE(c.vendor->auto_detect_capable); }},
        {with("CANAutoBaud=true", "CANAutoBaud=1"), [](const VendorConfig& c) { EXPECT_FALSE(c.vendor->can_auto_baud); }},
        {with("CANAutoBaud=true", "CANAutoBaud=TRUE"), [](const VendorConfig& c) { EXPECT_TRUE(c.vendor->can_auto_baud); }},
        {with("DebugLevel=2", "DebugLevel=debug"), [](const VendorConfig& c) { EXPECT_EQ(c.vendor->debug_level, 1000); }},
        {with("DebugLevel=2", "DebugLevel=-2147483648"),
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->debug_level, INT32_MIN); }},
        {with("DebugLevel=2", "DebugLevel=+7"), [](const VendorConfig& c) { EXPECT_EQ(c.vendor->debug_level, 7); }},
        {with("DebugLevel=2\nDebugFile=C:\\logs\\ostrel32.log\nDebugFileSize=1024\nDebugMode=1\n", "DebugLevel=-1\n"),
         [](const VendorConfig& c) {
             // This text has no DebugFile, DebugFileSize or DebugMode. At level 2 each of them is
             // reported as missing; at -1 the read succeeds and the fields checked here are empty
             // or zero.
             EXPECT_EQ(c.vendor->debug_level, -1);
             EXPECT_EQ(c.vendor->debug_file, "");
             EXPECT_EQ(c.vendor->debug_file_size, 0u);
         }},
        // With DebugLevel -1 the debug keys are not read at all.
        {with(with("DebugLevel=2", "DebugLevel=-1"), "DebugFileSize=1024", "DebugFileSize=huge"),
         [](const VendorConfig& c) {
             // DebugFile is still present in this text, yet the field is empty, and the size
             // "huge" causes no error although it is not a number. Both show that level -1 passes
             // over the keys instead of reading them leniently.
             EXPECT_EQ(c.vendor->debug_file, "");
             EXPECT_EQ(c.vendor->debug_mode, 0u);
         }},
        {with("TimestampWeight=1000", "TimestampWeight=+0001000"),
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->timestamp_weight, 1000u); }},
        {with("CANFormatsSupported=4,5", "CANFormatsSupported= 255 , 0 "),
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->can_formats_supported, (std::vector<std::uint8_t>{255, 0})); }},
        {with("Devices=1,2\nProtocols", "Devices=1,,2,\nProtocols"),
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->devices, (std::vector<std::uint32_t>{1, 2})); }},
        {with("Devices=1,2\nProtocols", "Devices=\nProtocols"),
         [](const VendorConfig& c) { EXPECT_TRUE(c.vendor->devices.empty()); }},
        // Backslashes are plain characters; quotes are taken away; '=' and ':' stay in values.
        {with("DebugFile=C:\\logs\\ostrel32.log", "DebugFile=\"C:\\new\\t.log\""),
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->debug_file, "C:\\new\\t.log"); }},
        {with("DeviceParams=Chan=0", "DeviceParams:Chan=0:1"),
         [](const VendorConfig& c) { EXPECT_EQ(c.devices.at(2).device_params, "Chan=0:1"); }},
        {with("DeviceName=Second", "DeviceName=Bob's box"),
         [](const VendorConfig& c) { EXPECT_EQ(c.devices.at(2).device_name, "Bob's box"); }},
        // Comments in column 0, entries before the first section and foreign sections.
        {"; comment\n# another\nStray=1\n[Other]\nRP1210=X\n" + valid_ini,
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->rp1210, "C"); }},
        // A later vendor section replaces the earlier one.
        {valid_ini + "[VendorInformation]\n" + valid_ini.substr(20, valid_ini.find("\n\n") - 20),
         [](const VendorConfig& c) { EXPECT_EQ(c.vendor->version, "6.1"); }},
        // Sections the vendor lists do not name are kept; protocol device lists are not checked.
        {with("Devices=1,2\nProtocols", "Devices=2\nProtocols"),
         [](const VendorConfig& c) { EXPECT_EQ(c.devices.size(), 2u); }},
        {with("ProtocolParams=\nDevices=1,2", "ProtocolParams=\nDevices=9"),
         [](const VendorConfig& c) { EXPECT_EQ(c.protocols.at(1).devices, (std::vector<std::uint32_t>{9})); }},
        // No devices at all, one protocol.
        {"[VendorInformation]\nRP1210=C\nVersion=6.1\nMessageString=m\nErrorString=e\nTimestampWeight=1\n"
         "AutoDetectCapable=no\nDebugLevel=-1\nNumberOfRTSCTSSessions=1\nCANFormatsSupported=4\n"
         "J1939FormatsSupported=1\nJ1939Addresses=1\nCANAutoBaud=false\nDevices=\nProtocols=7\n"
         "[ProtocolInformation7]\nProtocolString=CAN\nProtocolDescription=d\nProtocolSpeed=s\n"
         "ProtocolParams=\nDevices=\n",
         [](const VendorConfig& c) {
             // An empty Devices entry is a valid empty list, and no device section is required
             // then. Protocols differ: a file without any protocol section is refused.
             EXPECT_TRUE(c.devices.empty());
             // The key comes from the number in the section name, 7, which is also the one entry
             // in the vendor's Protocols list.
             EXPECT_EQ(c.protocols.count(7), 1u);
         }},
        // CR LF line ends.
        {with(valid_ini, "RP1210=C\n", "RP1210=C\r\n"), [](const VendorConfig& c) { EXPECT_EQ(c.vendor->rp1210, "C"); }},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text);
        // A failed read ends the test here, before the check could look at values that were never
        // filled in.
        ASSERT_TRUE(r.status) << r.status.error().message << " for:\n" << c.text;
        EXPECT_TRUE(r.config.valid);
        c.check(r.config);
    }
}

// The caller owns the config and the reader fills it step by step, so a failure leaves the earlier
// parts in place. The path is stored in both cases, whether the content is bad or the file is not
// there at all.
TEST(ConfigReader, KeepsWhatWasReadBeforeAFailureAndStoresThePath) {
    VendorConfig config;
    ost_test::TempDir dir;
    // The mismatch sits in the second device section, so the vendor section and device 1 have been
    // read by the time the reader stops.
    const auto file = dir.write("x.ini", with("DeviceID=2", "DeviceID=3"));
    const auto u8 = file.u8string();
    const std::string path(u8.begin(), u8.end());
    auto status = read_vendor_config(config, path);
    ASSERT_FALSE(status);
    EXPECT_EQ(config.path, path);
    EXPECT_TRUE(config.vendor);
    EXPECT_EQ(config.devices.count(1), 1u);
    EXPECT_FALSE(config.valid);

    // A fresh config is used so that the path found in it can only come from this second call.
    VendorConfig missing;
    status = read_vendor_config(missing, path + ".absent");
    ASSERT_FALSE(status);
    EXPECT_EQ(missing.path, path + ".absent");
}

// Reads `file` as another user than root where this test runs as root (who may read any
// file), and writes the reader's message into `args[1]`.
OST_SCENARIO(read_as_plain_user) {
    // Each way of failing to set up has its own exit code, 90 to 93, so the calling test can tell
    // from the number which step went wrong.
    if (args.size() != 2) return 90;
    // The folder gives other users only the right to pass through it, so the plain user could not
    // create this file later. A stream that is already open keeps working after the change of
    // user.
    std::ofstream message(fs::u8path(args[1]), std::ios::binary);  // opened before the rights go
    if (!message) return 91;
#ifndef _WIN32
    // 65534 is the usual number of the unprivileged user "nobody" on Linux.
    constexpr ::uid_t nobody = 65534;
    // The group has to change first, because a process that has given up root may no longer set
    // its group freely. Without root both calls are skipped: the file's mode already keeps an
    // ordinary owner out.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 92;
#endif
    VendorConfig config;
    auto status = read_vendor_config(config, args[0]);
    // A read that succeeds against expectation writes "read", so the comparison in the calling
    // test then fails with a telling text.
    message << (status ? std::string("read") : status.error().message);
    // A refused read still returns 0. The exit code speaks only of the scenario's own work, and
    // the reader's result is in the file.
    return message ? 0 : 93;
}

// A file that cannot be read says why, as the writer's messages do: the file is missing,
// or reading it was refused, or the system's own reason.
TEST(ConfigReader, AFileThatCannotBeReadSaysWhy) {
    ost_test::TempDir dir;
    const auto text_of = [](const fs::path& p) {
        const auto u8 = p.u8string();
        return std::string(u8.begin(), u8.end());
    };
    // Taking the wording from the standard library keeps the test independent of how each platform
    // phrases its errors.
    const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
    struct Case {
        const char* what;
        fs::path path;
        std::string message;
    };
    // A missing folder is expected to read the same as a missing file. The folder case is separate
    // because on Linux a directory can be opened for reading and only the read itself fails, so a
    // successful open does not yet mean that there is content.
    const Case cases[] = {
        {"a missing file", dir.path() / "absent.ini", "Failed to read INI file: " + missing},
        {"a missing folder", dir.path() / "gone" / "ostrel32.ini", "Failed to read INI file: " + missing},
        {"a folder", dir.path(), "Failed to read INI file: " + std::make_error_code(std::errc::is_a_directory).message()},
    };
    for (const Case& c : cases) {
        VendorConfig config;
        auto status = read_vendor_config(config, text_of(c.path));
        ASSERT_FALSE(status) << c.what;
        EXPECT_EQ(status.error().message, c.message) << c.what;
    }

#ifdef _WIN32
    // The skip comes after the loop, so the missing-file and folder cases are checked on Windows
    // too.
    GTEST_SKIP() << "file permissions are not POSIX modes here";
#else
    const fs::path ini = dir.write("ostrel32.ini", valid_ini);
    // Taking away every right stops even the owner, but not root, and this is why the read is
    // handed to the scenario.
    fs::permissions(ini, fs::perms::none);
    const fs::path message = dir.path() / "message.txt";
    // The folder is opened to the plain user, whose read of the file itself is then refused.
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    // The order matters: the scenario reads its first argument and writes the reader's message
    // into the second.
    const auto result = ost_test::run_scenario("read_as_plain_user", {text_of(ini), text_of(message)});
    // Any other code means that the scenario could not do its work, and the message file would
    // then say nothing about the reader.
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(ost_test::TempDir::read(message),
              "Failed to read INI file: " + std::make_error_code(std::errc::permission_denied).message());
#endif
}

// The working directory and the environment variable belong to the whole process, so both are
// saved first and restored at the end. The checks are EXPECTs for that reason: a failing ASSERT
// would leave the test before the restoring lines and disturb the tests that follow.
TEST(ConfigPath, PrefersTheLocalFileElseTheWindowsDirectory) {
    ost_test::TempDir dir;
    const auto previous_dir = std::filesystem::current_path();
    const auto previous_env = platform::environment("OSTREL_WINDOWS_DIR");
    platform::set_environment("OSTREL_WINDOWS_DIR", dir.path().string());
    // The working directory is an empty folder below the one the variable names, so the local file
    // and the system file cannot be mistaken for each other.
    std::filesystem::create_directory(dir.path() / "work");
    std::filesystem::current_path(dir.path() / "work");

    // POSIX builds take the directory from OSTREL_WINDOWS_DIR; Windows asks the system.
    const auto expected_system = (platform::windows_directory() / "ostrel32.ini").u8string();
    // On POSIX builds no ostrel32.ini has been created in that directory, so config_path names the
    // fallback without asking whether it exists.
    EXPECT_EQ(config_path(), std::string(expected_system.begin(), expected_system.end()));

    // An empty file is enough, as config_path goes by its presence and not by its content.
    dir.write("work/ostrel_ostrel32.ini", "");
    // canonical() resolves symbolic links. The temporary folder may be reached through one, while
    // the current directory is reported in its resolved form, and the two texts would then differ.
    const auto expected_local = std::filesystem::canonical(dir.path() / "work" / "ostrel_ostrel32.ini").u8string();
    EXPECT_EQ(config_path(), std::string(expected_local.begin(), expected_local.end()));

    // Leaving the folder comes before `dir` is destroyed, since some systems refuse to remove a
    // directory that a process is working in.
    std::filesystem::current_path(previous_dir);
    platform::set_environment("OSTREL_WINDOWS_DIR", previous_env);
}

// Covers the second stage of reading a device: the DeviceParams text and the channel counts, which
// the INI reader only stores, are turned into typed values or an error.
TEST(DeviceParamsParser, ValuesAndMessages) {
    struct Case {
        std::string params;
        std::uint32_t can_channels;
        std::uint32_t j1939_channels;
        // Empty means that the parser has to fail with `message`; otherwise `message` is left
        // blank and not looked at.
        std::optional<DeviceParams> expected;
        const char* message;
    };
    auto params = [](std::optional<std::uint64_t> ean, std::optional<std::uint32_t> chan,
                     std::optional<std::uint32_t> serial, std::uint32_t can, std::uint32_t j1939) {
        return DeviceParams{ean, chan, serial, can, j1939};
    };
    // An EAN is stored with one decimal digit in every four bits, so 23-30430-00823-7 loses its
    // dashes and becomes 0x2330430008237. Sixteen digits fill the 64 bits and a seventeenth is too
    // large, but leading zeros do not count. The text with 17 digits and an X is reported for the
    // X, so characters are judged before size. Keys ignore case, a repeated key takes its last
    // value, and unknown keys and empty items are passed over. Chan=0 counts as a fixed channel,
    // so either channel count above 1 is then refused.
    const Case cases[] = {
        {"EAN=23-30430-00823-7,Serial=1234", 2, 2, params(0x2330430008237, {}, 1234, 2, 2), ""},
        {" ean = 23-30430-00823-7 , serial=1234, chan=1 ", 1, 1, params(0x2330430008237, 1, 1234, 1, 1), ""},
        {"Channel=3", 0, 1, params({}, 3, {}, 0, 1), ""},
        {"Chan=0,Other=x,,=y", 1, 1, params({}, 0, {}, 1, 1), ""},
        {"Serial=1,Serial=2", 4, 4, params({}, {}, 2, 4, 4), ""},
        {"EAN=0000000000001234567890123456", 1, 1, params(0x1234567890123456, {}, {}, 1, 1), ""},
        {"Serial=+4294967295", 1, 1, params({}, {}, 4294967295u, 1, 1), ""},
        {"   ", 1, 1, {}, "Empty device parameters"},
        {"Chan=1,Serial", 1, 1, {}, "Invalid device parameter format (expected KEY=VALUE)"},
        {"Chan=", 1, 1, {}, "Empty parameter value"},
        {"EAN=23-3043A", 1, 1, {}, "EAN must contain only digits and dashes"},
        {"EAN=12345678901234567X", 1, 1, {}, "EAN must contain only digits and dashes"},
        {"EAN=---", 1, 1, {}, "EAN cannot be empty"},
        {"EAN=12345678901234567", 1, 1, {}, "EAN value too large"},
        {"Serial=4294967296", 1, 1, {}, "Invalid Serial value"},
        {"Serial=-1", 1, 1, {}, "Invalid Serial value"},
        {"Chan=x", 1, 1, {}, "Invalid channel value"},
        {"Chan=0", 2, 1, {}, "Device with fixed Chan must not have more than 1 channel"},
        {"Chan=0,EAN=1", 1, 2, {}, "Device with fixed Chan must not have more than 1 channel"},
        {"Mode=fast,Foo=1", 1, 1, {}, "Device parameters must specify at least Chan, EAN, or Serial"},
    };
    for (const auto& c : cases) {
        // Only the parameter text and the CAN and J1939 channel counts vary; the ID, the names and
        // the last count stay the same for every case.
        DeviceInfo device{1, "d", "d", c.params, c.can_channels, c.j1939_channels, 0};
        auto result = parse_device_params(device);
        if (c.expected) {
            // The ASSERT guards the dereference of `result` below, and the parameter text is
            // printed because it is what identifies the case.
            ASSERT_TRUE(result) << c.params << ": " << result.error().message;
            EXPECT_EQ(*result, *c.expected) << c.params;
        } else {
            ASSERT_FALSE(result) << c.params;
            EXPECT_EQ(result.error().message, c.message) << c.params;
        }
    }
}

}  // namespace
}  // namespace ostrel32::config
