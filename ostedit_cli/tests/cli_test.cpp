// ostedit_cli as its users meet it: the program is started with arguments on an INI file
// and on simulated hardware, and its exit code, standard output and standard error are
// compared with what it must print.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ostbus/testing/sim_fixture.hpp"
#include "ostbus32/obsim.h"
#include "platform/system.hpp"
#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"
#include "utf16.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

// Runs a program with its standard output and error sent to files. Arguments: the output
// file, the error file, a file with the program path and its arguments, each ended by a
// zero byte (a file, so that non-ASCII arguments pass unchanged on every system).
OST_SCENARIO(run_captured) {
    // The codes 90 to 95 belong to this launcher and lie apart from the 0, 1 and 2 of the tool, so
    // a failed start is not taken for a result of the tool.
    if (args.size() != 3) return 90;
    std::ifstream in(fs::u8path(args[2]), std::ios::binary);
    std::vector<std::string> line;
    // The zero byte ends an item rather than separating two, so the last one yields no extra
    // entry, while an empty argument survives: the bytes "prog\0\0" give "prog" and "".
    for (std::string item; std::getline(in, item, '\0');) line.push_back(item);
    if (line.empty()) return 91;
    // Both streams are reopened before the spawn, so that the child starts with the files as its
    // output. The mode empties what an earlier run left in the same folder.
    if (std::freopen(args[0].c_str(), "wb", stdout) == nullptr) return 92;
    if (std::freopen(args[1].c_str(), "wb", stderr) == nullptr) return 93;
    const fs::path program = fs::u8path(line.front());
    line.erase(line.begin());
    auto process = platform::Process::spawn(program, line);
    if (!process) return 94;
    // A run that gives no exit code within 60 seconds is reported as 95, so a hanging tool fails
    // its test instead of blocking the whole suite.
    const std::optional<int> code = process->wait(std::chrono::seconds(60));
    return code ? *code : 95;
}

// What one run of the tool left behind. An exit code of -1 means that the launching scenario
// itself delivered none.
struct Output {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// The copy through iterators works whether u8string() returns std::string (C++17) or std::u8string
// (C++20).
std::string path_text(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// Runs the tool through the run_captured scenario. The command line goes into command.bin and the
// two streams come back from stdout.txt and stderr.txt, all in `dir`. The names are the same for
// each call, so a second run in one folder replaces the first one's files; the returned Output
// holds its own copies of the texts.
Output run_cli(const ost_test::TempDir& dir, const std::vector<std::string>& args) {
    // The tool is looked up in the folder of the running test program, and its path becomes the
    // first item of the list that run_captured splits.
    std::string line = path_text(platform::program_directory() / OSTEDIT_CLI_FILE);
    line.push_back('\0');
    for (const std::string& arg : args) {
        line += arg;
        line.push_back('\0');
    }
    const fs::path command = dir.write("command.bin", line);
    const fs::path out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
    const auto result = ost_test::run_scenario("run_captured", {path_text(out), path_text(err), path_text(command)});
    Output output;
    output.exit_code = result.exit_code.value_or(-1);
    // A stream file that does not exist counts as empty output; a launcher that stopped before
    // opening it is then recognised by its exit code.
    output.out = fs::exists(out) ? ost_test::TempDir::read(out) : "";
    output.err = fs::exists(err) ? ost_test::TempDir::read(err) : "";
    return output;
}

// A vendor file without devices, as a new installation has it.
const std::string template_ini =
    "; template\n"
    "[VendorInformation]\n"
    "RP1210=C\n"
    "Version=6.1\n"
    "MessageString=OSTREL32_MSG\n"
    "ErrorString=OSTREL32_ERR\n"
    "TimestampWeight=1000\n"
    "AutoDetectCapable=yes\n"
    "DebugLevel=-1\n"
    "NumberOfRTSCTSSessions=1\n"
    "CANFormatsSupported=4,5\n"
    "J1939FormatsSupported=1,2\n"
    "J1939Addresses=1\n"
    "CANAutoBaud=true\n"
    "Devices=\n"
    "Protocols=1\n"
    "\n"
    "[ProtocolInformation1]\n"
    "ProtocolString=CAN\n"
    "ProtocolDescription=CAN Network Protocol\n"
    "ProtocolSpeed=125,250,500,1000,Auto\n"
    "ProtocolParams=\n"
    "Devices=\n";

// The template as written back: line feeds become CR LF, the comment goes, and the
// Devices lists move to the end of their sections.
std::string written_template(const std::string& ids) {
    // `ids` goes into the Devices line of the vendor section and that of the protocol section, as
    // both must list the same devices: "1,2" gives "Devices=1,2" twice.
    return "[VendorInformation]\r\n"
           "RP1210=C\r\n"
           "Version=6.1\r\n"
           "MessageString=OSTREL32_MSG\r\n"
           "ErrorString=OSTREL32_ERR\r\n"
           "TimestampWeight=1000\r\n"
           "AutoDetectCapable=yes\r\n"
           "DebugLevel=-1\r\n"
           "NumberOfRTSCTSSessions=1\r\n"
           "CANFormatsSupported=4,5\r\n"
           "J1939FormatsSupported=1,2\r\n"
           "J1939Addresses=1\r\n"
           "CANAutoBaud=true\r\n"
           "Protocols=1\r\n"
           "Devices=" + ids + "\r\n"
           "\r\n"
           "[ProtocolInformation1]\r\n"
           "ProtocolString=CAN\r\n"
           "ProtocolDescription=CAN Network Protocol\r\n"
           "ProtocolSpeed=125,250,500,1000,Auto\r\n"
           "ProtocolParams=\r\n"
           "Devices=" + ids + "\r\n";
}

// The vendor keys that the automatic configuration adds where the vendor section lacks
// them, behind its other keys.
const std::string added_vendor_keys = "Name=Ostrel\r\nAddress1=\r\nCity=\r\nCountry=\r\nTelephone=\r\nVendorURL=\r\n";

// The template as the automatic configuration writes it back: the vendor keys added.
std::string autoconfigured_template(const std::string& ids) {
    std::string text = written_template(ids);
    // The blank line after it makes this the vendor section's Devices line; the one of the
    // protocol section ends the text with a single line break.
    const std::string vendor_end = "Devices=" + ids + "\r\n\r\n";
    // Taking 2 off steps back over the blank line, so the keys land directly behind the Devices
    // line. With ids "1,2" the searched text has 15 characters and the keys go in after the 13th.
    text.insert(text.find(vendor_end) + vendor_end.size() - 2, added_vendor_keys);
    return text;
}

// The expected section of one device as the tool writes it. It begins with the blank line that
// parts it from the text before, so sections can simply be appended to a template or to each
// other. `params` is the full DeviceParams value, and `channels` is used for CAN and J1939 alike,
// while ISO15765 stays at 0.
std::string device_section(int id, const std::string& name, const std::string& params, int channels) {
    return "\r\n[DeviceInformation" + std::to_string(id) + "]\r\n" +
           "DeviceID=" + std::to_string(id) + "\r\n" +
           "DeviceDescription=" + name + ", USB\r\n" +
           "DeviceName=" + name + "\r\n" +
           "DeviceParams=" + params + "\r\n" +
           "MultiCANChannels=" + std::to_string(channels) + "\r\n" +
           "MultiJ1939Channels=" + std::to_string(channels) + "\r\n" +
           "MultiISO15765Channels=0\r\n";
}

// The template with one device and debug settings, as a configured installation has it.
const std::string configured_ini =
    "[VendorInformation]\n"
    "RP1210=C\n"
    "Version=6.1\n"
    "MessageString=OSTREL32_MSG\n"
    "ErrorString=OSTREL32_ERR\n"
    "TimestampWeight=1000\n"
    "AutoDetectCapable=yes\n"
    "DebugLevel=3\n"
    "DebugFile=C:\\logs\\ostrel32.log\n"
    "DebugFileSize=1024\n"
    "DebugMode=1\n"
    "NumberOfRTSCTSSessions=1\n"
    "CANFormatsSupported=4,5\n"
    "J1939FormatsSupported=1,2\n"
    "J1939Addresses=1\n"
    "CANAutoBaud=true\n"
    "Devices=1\n"
    "Protocols=1\n"
    "[DeviceInformation1]\n"
    "DeviceID=1\n"
    "DeviceDescription=Old box, USB\n"
    "DeviceName=Old box\n"
    "DeviceParams=EAN=23-30430-00823-7,Serial=99,Chan=1\n"
    "MultiCANChannels=1\n"
    "MultiJ1939Channels=1\n"
    "MultiISO15765Channels=0\n"
    "[ProtocolInformation1]\n"
    "ProtocolString=CAN\n"
    "ProtocolDescription=CAN Network Protocol\n"
    "ProtocolSpeed=125,250,500,1000,Auto\n"
    "ProtocolParams=\n"
    "Devices=1\n";

// Hardware that enumerate-devices would list but autoconfigure must not accept: its virtual
// channels do not count as a device to configure.
constexpr const char* virtual_only =
    R"({"interfaces": [{"description": "Virtual CAN interface", "ean": 0, "channels": 2}]})";
// An empty list means no interfaces at all, whereas a null description selects the built-in
// default hardware.
constexpr const char* no_hardware = R"({"interfaces": []})";

// The built-in hardware as enumerate-devices prints it. Channels of one interface are grouped into
// a single entry with a count, and the virtual interface is listed too, with zeros for its EAN and
// serial number.
const std::string default_devices_json =
    "{\n"
    "  \"devices\": [\n"
    "    {\n"
    "      \"name\": \"Simulated CAN interface\",\n"
    "      \"ean\": \"20-00000-01234-5\",\n"
    "      \"serial\": 12345,\n"
    "      \"channel_count\": 2\n"
    "    },\n"
    "    {\n"
    "      \"name\": \"Virtual CAN interface\",\n"
    "      \"ean\": \"00-00000-00000-0\",\n"
    "      \"serial\": 0,\n"
    "      \"channel_count\": 2\n"
    "    }\n"
    "  ]\n"
    "}\n";

// A driver status to force in one place. The fields stand in the order in which run_cases hands
// them to obsim_inject.
struct Injection {
    std::int32_t op, channel, item, status;
};

// An expected text: exact, or (when `parts` is set) containing each of the parts.
struct Expect {
    // With `parts` set, each line of this text is one part to look for; an empty text then asks
    // for output of any wording, but not for silence.
    std::string text;
    // A plain braced string leaves this false and is compared exactly, so {""} demands that the
    // stream stayed empty.
    bool parts = false;
};
// Builds the loose form: contains("a\nb") accepts output that has "a" and "b" somewhere, in any
// order.
Expect contains(std::string text) { return Expect{std::move(text), true}; }
// For messages whose wording is not fixed here: it fails on an empty stream and accepts everything
// else.
const Expect any_message = contains("");

// One row of a test table, filled by position. run_cases turns it into a folder, simulated
// hardware and one run of the tool. "{ini}" may also be used in the expected streams, where it
// becomes the path of the target file; "{template}" is replaced in the arguments alone.
struct Case {
    const char* what;
    std::vector<std::string> args;  // "{ini}" and "{template}" stand for the files
    std::optional<std::string> ini;       // the target's content before the run (none: no file)
    const char* hardware = nullptr;       // simulated hardware (null: the built-in default)
    std::optional<Injection> injection;
    // Has no default although fields before it do, so a row must spell out its hardware and
    // injection, even when they are nullptr and std::nullopt.
    int exit_code;
    Expect out;
    Expect err;
    std::optional<std::string> ini_after;  // the target's content afterwards (none: unchanged)
};

// `from` must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares one stream in one of three ways: exactly, as merely not empty, or part by part. All
// checks are EXPECTs, so that one run reports every difference in both streams.
void expect_text(const std::string& actual, const Expect& expected, const char* stream, const char* what) {
    if (!expected.parts) {
        EXPECT_EQ(actual, expected.text) << what << ": " << stream;
        return;
    }
    // This has to come before the split below, since an empty part is found in any text and would
    // let an empty stream pass.
    if (expected.text.empty()) {
        EXPECT_FALSE(actual.empty()) << what << ": " << stream << " should carry a message";
        return;
    }
    std::size_t start = 0;
    // For "a\nb", of size 3, the first round takes "a" and sets start to 2, the second takes "b"
    // and sets it to 4, which ends the loop. A blank line in the expected text gives an empty
    // part, which matches everywhere.
    while (start <= expected.text.size()) {
        // Without a further line feed find returns npos; the minimum turns that into the end of
        // the text, so the last part is checked as well.
        const std::size_t end = std::min(expected.text.find('\n', start), expected.text.size());
        const std::string part = expected.text.substr(start, end - start);
        EXPECT_NE(actual.find(part), std::string::npos) << what << ": " << stream << " lacks \"" << part << "\" in\n"
                                                        << actual;
        start = end + 1;
    }
}

// Common ground of the tests that start the real tool. Tables go through run_cases; tests that
// need several runs in one folder, or files of their own, call run_cli directly and set up the
// simulated hardware themselves where they need it.
class OsteditCli : public ::testing::Test {
protected:
    // Runs each row on its own: prepare files and hardware, start the tool, then check exit code,
    // both streams and the target file. A failed EXPECT lets the remaining rows run, while a
    // failed ASSERT leaves this function and skips them.
    void run_cases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A new folder for each row keeps the target file and the captured streams of one row
            // out of the next.
            ost_test::TempDir dir;
            const fs::path ini = dir.path() / "ostrel32.ini";
            const fs::path template_file = dir.write("template.ini", template_ini);
            // Without this content the target does not exist when the tool starts, which is the
            // case that needs a template.
            if (c.ini) dir.write("ostrel32.ini", *c.ini);
            // Puts the simulated hardware into the state of this row, so that the order of the
            // rows does not matter.
            ASSERT_EQ(obsim_reset(c.hardware), 0);
            if (c.injection) {
                ASSERT_EQ(obsim_inject(c.injection->op, c.injection->channel, c.injection->item, c.injection->status, 1),
                          0);
            }
            std::vector<std::string> args;
            for (const std::string& arg : c.args) {
                // The paths exist only once the folder does, which is why the tables carry
                // placeholders instead.
                args.push_back(replace_all(replace_all(arg, "{ini}", path_text(ini)), "{template}",
                                           path_text(template_file)));
            }
            const Output output = run_cli(dir, args);
            EXPECT_EQ(output.exit_code, c.exit_code) << c.what << "\nstdout:\n" << output.out << "\nstderr:\n" << output.err;
            // The rows are const, so the paths are filled into copies.
            Expect out = c.out, err = c.err;
            out.text = replace_all(out.text, "{ini}", path_text(ini));
            err.text = replace_all(err.text, "{ini}", path_text(ini));
            expect_text(output.out, out, "stdout", c.what);
            expect_text(output.err, err, "stderr", c.what);
            // A row without `ini_after` falls back on `ini`, so a run that is refused must leave
            // the file byte for byte as it was, line feeds included.
            const std::optional<std::string> after = c.ini_after ? c.ini_after : c.ini;
            if (after) {
                ASSERT_TRUE(fs::exists(ini)) << c.what;
                EXPECT_EQ(ost_test::TempDir::read(ini), *after) << c.what;
            } else {
                // With neither content given the tool must not have created the target, for
                // instance when it fails for lack of a template.
                EXPECT_FALSE(fs::exists(ini)) << c.what;
            }
            // Keeps a forced status that was not used up from reaching the next row.
            obsim_clear_injections();
        }
    }
};

// Covers the three exit codes of the command line itself: 1 when no subcommand is given, 2 when
// the line is malformed, 0 for help. Place matters: --config-file belongs before the subcommand
// and --flatten behind it, and either one on the wrong side is an error. Usage errors are checked
// for the code and for some message, not for its wording.
TEST_F(OsteditCli, CommandLineHelpAndUsageErrors) {
    run_cases({
        {"no arguments", {}, std::nullopt, nullptr, std::nullopt, 1, {""},
         {"No command specified. Use --help for usage information.\n"}},
        {"options without a subcommand", {"--config-file", "{ini}"}, configured_ini, nullptr, std::nullopt, 1, {""},
         {"No command specified. Use --help for usage information.\n"}},
        {"help",
         {"--help"},
         std::nullopt, nullptr, std::nullopt, 0,
         contains("Ostrel RP1210 configuration tool\n"
                  "setup_library\n"
                  "--config-file FILE\n"
                  "Path to the .ini file to edit (defaults to %SystemRoot%\\ostrel32.ini)\n"
                  "--config-template CONFIG_TEMPLATE\n"
                  "Template .ini file to use when the output file does not exist yet\n"
                  "autoconfigure\n"
                  "Detect connected Ostrel devices and update the RP1210 INI file automatically\n"
                  "enumerate-devices\n"
                  "List connected Ostrel devices as JSON\n"
                  "read-config\n"
                  "Read all configurable settings from the configuration file and print them as a JSON object to "
                  "stdout\n"
                  "configure\n"
                  "Write a JSON Config object to the configuration file"),
         {""}},
        {"help of configure",
         {"configure", "--help"},
         std::nullopt, nullptr, std::nullopt, 0,
         contains("Write a JSON Config object to the configuration file.\n\n"
                  "Available configuration options are the device list and debug log settings. Options that are "
                  "omitted from the JSON will be left unchanged in the INI file.\n\n"
                  "Examples:\n\n"
                  "Configure a single device: {\"devices\": [{\"name\": \"Ostrel Linkbox Duo\", \"ean\": "
                  "\"2000000123455\", \"serial\": 10123, \"channel_count\": 2}]}\n\n"
                  "Enable debug logging: {\"debug\": {\"level\": 5, \"file\": "
                  "\"C:\\\\ProgramData\\\\Ostrel\\\\RP1210\\\\ostrel32_log.txt\"}}\n"
                  "JSON\n"
                  "JSON Config object to write"),
         {""}},
        {"help of autoconfigure",
         {"autoconfigure", "--help"},
         std::nullopt, nullptr, std::nullopt, 0,
         contains("--flatten\nConfigure each channel as its own device instead of multi-channel devices"),
         {""}},
        {"option after the subcommand", {"read-config", "--config-file", "{ini}"}, configured_ini, nullptr, std::nullopt,
         2, {""}, any_message},
        {"flag before the subcommand", {"--flatten", "autoconfigure"}, std::nullopt, nullptr, std::nullopt, 2, {""},
         any_message},
        {"unknown subcommand", {"list"}, std::nullopt, nullptr, std::nullopt, 2, {""}, any_message},
        {"configure without JSON", {"--config-file", "{ini}", "configure"}, configured_ini, nullptr, std::nullopt, 2,
         {""}, any_message},
        {"option without its value", {"--config-file"}, std::nullopt, nullptr, std::nullopt, 2, {""}, any_message},
        {"two subcommands", {"read-config", "enumerate-devices"}, std::nullopt, nullptr, std::nullopt, 2, {""},
         any_message},
    });
}

// The subcommand works without a configuration file: no row names one, and run_cases checks that
// none appears in the test folder. The last row shows that a failed query yields no partial JSON:
// standard output stays empty and the message names the channel and the driver's reason.
TEST_F(OsteditCli, EnumerateDevices) {
    run_cases({
        {"default hardware, virtual channels included", {"enumerate-devices"}, std::nullopt, nullptr, std::nullopt, 0,
         {default_devices_json}, {""}},
        {"no hardware", {"enumerate-devices"}, std::nullopt, no_hardware, std::nullopt, 0,
         {"{\n  \"devices\": []\n}\n"}, {""}},
        {"a failing driver query",
         {"enumerate-devices"},
         std::nullopt, nullptr, Injection{OBSIM_GET_CHANNEL_DATA, 2, obCHANNELDATA_CARD_SERIAL_NO, obERR_HARDWARE}, 1,
         {""}, {"Error: Failed to get serial number for channel 2: A hardware error has occurred\n"}},
    });
}

// The detected devices replace the listed ones: "Old box" is gone afterwards, while the debug
// settings stay. Vendor keys that exist keep their value and place, and the missing ones are added
// behind. Where nothing can be configured, the rows without `ini_after` check that the file is
// untouched.
TEST_F(OsteditCli, Autoconfigure) {
    const std::string simulated = "Simulated CAN interface";
    // Shared by the grouped and the flattened rows. Flattening appends the channel, counted from 0
    // in Chan but from 1 in the name: "Channel 1" goes with "Chan=0".
    const std::string params = "EAN=20-00000-01234-5,Serial=12345";
    // In the last row the EAN is held with one hexadecimal digit per decimal digit.
    // 562949953495973 is 0x20000000123a5, whose "a" is no decimal digit, so the tool must refuse
    // it and show it in that form.
    run_cases({
        {"grouped into the existing file",
         {"--config-file", "{ini}", "autoconfigure"},
         configured_ini, nullptr, std::nullopt, 0,
         {"Wrote 1 devices to {ini}\n"
          "  Simulated CAN interface (EAN: 20-00000-01234-5, Serial: 12345)\n"
          "Autoconfiguration completed successfully.\n"},
         {""},
         "[VendorInformation]\r\n"
         "RP1210=C\r\nVersion=6.1\r\nMessageString=OSTREL32_MSG\r\nErrorString=OSTREL32_ERR\r\n"
         "TimestampWeight=1000\r\nAutoDetectCapable=yes\r\nDebugLevel=3\r\nDebugFile=C:\\logs\\ostrel32.log\r\n"
         "DebugFileSize=1024\r\nDebugMode=1\r\nNumberOfRTSCTSSessions=1\r\nCANFormatsSupported=4,5\r\n"
         "J1939FormatsSupported=1,2\r\nJ1939Addresses=1\r\nCANAutoBaud=true\r\nProtocols=1\r\nDevices=1\r\n" +
             added_vendor_keys +
             "\r\n[ProtocolInformation1]\r\n"
             "ProtocolString=CAN\r\nProtocolDescription=CAN Network Protocol\r\nProtocolSpeed=125,250,500,1000,Auto\r\n"
             "ProtocolParams=\r\nDevices=1\r\n" +
             device_section(1, simulated, params, 2)},
        {"into a file that names its vendor already: only the missing keys are added",
         {"--config-file", "{ini}", "autoconfigure"},
         "[VendorInformation]\nName=Someone\nCity=Here\n" + template_ini.substr(template_ini.find("RP1210=")),
         nullptr, std::nullopt, 0, any_message, {""},
         "[VendorInformation]\r\n"
         "Name=Someone\r\nCity=Here\r\n"
         "RP1210=C\r\nVersion=6.1\r\nMessageString=OSTREL32_MSG\r\nErrorString=OSTREL32_ERR\r\n"
         "TimestampWeight=1000\r\nAutoDetectCapable=yes\r\nDebugLevel=-1\r\nNumberOfRTSCTSSessions=1\r\n"
         "CANFormatsSupported=4,5\r\nJ1939FormatsSupported=1,2\r\nJ1939Addresses=1\r\nCANAutoBaud=true\r\n"
         "Protocols=1\r\nDevices=1\r\n"
         "Address1=\r\nCountry=\r\nTelephone=\r\nVendorURL=\r\n"
         "\r\n[ProtocolInformation1]\r\n"
         "ProtocolString=CAN\r\nProtocolDescription=CAN Network Protocol\r\nProtocolSpeed=125,250,500,1000,Auto\r\n"
         "ProtocolParams=\r\nDevices=1\r\n" +
             device_section(1, simulated, params, 2)},
        {"flattened into a new file from the template",
         {"--config-file", "{ini}", "--config-template", "{template}", "autoconfigure", "--flatten"},
         std::nullopt, nullptr, std::nullopt, 0,
         {"Wrote 2 devices to {ini}\n"
          "  Simulated CAN interface Channel 1 (EAN: 20-00000-01234-5, Serial: 12345)\n"
          "  Simulated CAN interface Channel 2 (EAN: 20-00000-01234-5, Serial: 12345)\n"
          "Autoconfiguration completed successfully.\n"},
         {""},
         autoconfigured_template("1,2") + device_section(1, simulated + " Channel 1", params + ",Chan=0", 1) +
             device_section(2, simulated + " Channel 2", params + ",Chan=1", 1)},
        {"only virtual channels", {"--config-file", "{ini}", "autoconfigure"}, configured_ini, virtual_only,
         std::nullopt, 1, {""},
         {"Error: Could not find any Ostrel CAN devices. Please check the connection and try again.\n"}},
        {"no hardware", {"--config-file", "{ini}", "autoconfigure"}, configured_ini, no_hardware, std::nullopt, 1, {""},
         {"Error: Could not find any Ostrel CAN devices. Please check the connection and try again.\n"}},
        {"debug settings for a file without a vendor section",
         {"--config-file", "{ini}", "configure", R"({"devices": [], "debug": {"level": 1}})"},
         "[ProtocolInformation1]\nDevices=1\n", nullptr, std::nullopt, 1,
         {"Parsing config from JSON: {\"devices\": [], \"debug\": {\"level\": 1}}\n"},
         {"Error: Nothing was written: the configuration file has no VendorInformation section to hold the "
          "debug settings\n"}},
        {"missing file without a template", {"--config-file", "{ini}", "autoconfigure"}, std::nullopt, nullptr,
         std::nullopt, 1, {""}, contains("Error: Failed to read configuration file: ")},
        {"driver failure",
         {"--config-file", "{ini}", "autoconfigure"},
         configured_ini, nullptr, Injection{OBSIM_ENUM_HARDWARE_EX, -1, -1, obERR_DRIVERFAILED}, 1, {""},
         {"CAN library error: Failed to get number of channels: The device driver reported an error\n"}},
        {"an EAN the file cannot hold",
         {"--config-file", "{ini}", "autoconfigure"},
         configured_ini, R"({"interfaces": [{"description": "Odd", "ean": 562949953495973, "serial": 5}]})",
         std::nullopt, 1, {""},
         {"CAN library error: Invalid EAN for channel 0: 20000000123a5 is not a 13-digit EAN\n"}},
    });
}

// The template that ships with the package names its vendor and is valid as it is; so
// is the file that the automatic configuration makes from it.
TEST_F(OsteditCli, TheShippedTemplateNamesItsVendor) {
    // This test needs two files and three runs in one folder, so it does not use run_cases: it
    // reads the template, makes a configuration from it and reads that too.
    ost_test::TempDir dir;
    const std::string shipped = ost_test::TempDir::read(fs::u8path(OST_SHIPPED_TEMPLATE));
    // The rest of the test builds on these keys, so it stops here if the template lacks them.
    ASSERT_NE(shipped.find("[VendorInformation]\nName=Ostrel\nAddress1=\nCity=\nCountry=\nTelephone=\nVendorURL=\n"),
              std::string::npos)
        << shipped;
    // The runs work on a copy, so the shipped file is not touched.
    const fs::path template_file = dir.write("template.ini", shipped);
    const fs::path ini = dir.path() / "ostrel32.ini";
    ASSERT_EQ(obsim_reset(nullptr), 0);
    EXPECT_EQ(run_cli(dir, {"--config-file", path_text(template_file), "read-config"}).exit_code, 0);
    const Output configured =
        run_cli(dir, {"--config-file", path_text(ini), "--config-template", path_text(template_file), "autoconfigure"});
    ASSERT_EQ(configured.exit_code, 0) << configured.err;
    const std::string written = ost_test::TempDir::read(ini);
    // Position 0 means that the section opens the written file. As RP1210 follows directly on
    // VendorURL, the keys that were already there have neither moved nor changed their values.
    EXPECT_EQ(written.find("[VendorInformation]\r\nName=Ostrel\r\nAddress1=\r\nCity=\r\nCountry=\r\n"
                           "Telephone=\r\nVendorURL=\r\nRP1210=C\r\n"),
              0u)
        << written;
    // An exit code of 0 shows that the tool accepts its own result when it reads it back.
    EXPECT_EQ(run_cli(dir, {"--config-file", path_text(ini), "read-config"}).exit_code, 0);
}

// The first row follows each setting from the file into the JSON: Chan=1 becomes "channel",
// DebugFileSize becomes "max_size" and DebugMode=1 becomes "append". DeviceParams has more equals
// signs inside its value, so the line may be split at the first one only. The backslashes of the
// path come out doubled, as JSON requires.
TEST_F(OsteditCli, ReadConfig) {
    run_cases({
        {"a configured file",
         {"--config-file", "{ini}", "read-config"},
         configured_ini, nullptr, std::nullopt, 0,
         {"{\n"
          "  \"devices\": [\n"
          "    {\n"
          "      \"name\": \"Old box\",\n"
          "      \"ean\": \"23-30430-00823-7\",\n"
          "      \"serial\": 99,\n"
          "      \"channel\": 1,\n"
          "      \"channel_count\": 1\n"
          "    }\n"
          "  ],\n"
          "  \"debug\": {\n"
          "    \"level\": 3,\n"
          "    \"file\": \"C:\\\\logs\\\\ostrel32.log\",\n"
          "    \"max_size\": 1024,\n"
          "    \"mode\": \"append\"\n"
          "  }\n"
          "}\n"},
         {""}},
        {"an invalid file", {"--config-file", "{ini}", "read-config"}, "[VendorInformation]\nRP1210=B\n", nullptr,
         std::nullopt, 1, {""}, {"Error: RP1210 version mismatch\n"}},
    });
}

// The tool echoes the JSON before it parses it, so rows that fail still expect the "Parsing
// config" line on standard output and the error on the other stream. Unlike autoconfigure, this
// subcommand adds no vendor keys, hence written_template and not autoconfigured_template in the
// expected files.
TEST_F(OsteditCli, Configure) {
    // The same device example that the help of configure prints, so that what users copy from
    // there is known to work. A change to one needs the same change to the other.
    const std::string example = R"({"devices": [{"name": "Ostrel Linkbox Duo", "ean": "2000000123455", )"
                                R"("serial": 10123, "channel_count": 2}]})";
    // The name is spelled as UTF-8 bytes. The literal is broken after \x9F because the following
    // "e" would otherwise be read as another hexadecimal digit. The device has neither EAN nor
    // serial number, so its DeviceParams hold nothing but "Chan=0".
    const std::string named = "{\"devices\": [{\"name\": \"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\", \"channel\": 0}]}";
    run_cases({
        {"the empty object changes nothing",
         {"--config-file", "{ini}", "configure", "{}"},
         configured_ini, nullptr, std::nullopt, 0,
         {"Parsing config from JSON: {}\nConfiguration written successfully.\n"}, {""}},
        {"the help's device example into a new file from the template",
         {"--config-file", "{ini}", "--config-template", "{template}", "configure", example},
         std::nullopt, nullptr, std::nullopt, 0,
         {"Parsing config from JSON: " + example + "\nConfiguration written successfully.\n"},
         {""},
         written_template("1") + device_section(1, "Ostrel Linkbox Duo", "EAN=2000000123455,Serial=10123", 2)},
        {"a non-ASCII name passes unchanged",
         {"--config-file", "{ini}", "--config-template", "{template}", "configure", named},
         std::nullopt, nullptr, std::nullopt, 0,
         {"Parsing config from JSON: " + named + "\nConfiguration written successfully.\n"},
         {""},
         written_template("1") + device_section(1, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Chan=0", 1)},
        {"a serial number as a string",
         {"--config-file", "{ini}", "configure", R"({"devices": [{"name": "A", "serial": "1"}]})"},
         configured_ini, nullptr, std::nullopt, 1,
         {"Parsing config from JSON: {\"devices\": [{\"name\": \"A\", \"serial\": \"1\"}]}\n"},
         contains("Error parsing config JSON: ")},
        {"an invalid device",
         {"--config-file", "{ini}", "configure", R"({"devices": [{"name": "Both", "channel": 0, "channel_count": 2}]})"},
         configured_ini, nullptr, std::nullopt, 1,
         {"Parsing config from JSON: {\"devices\": [{\"name\": \"Both\", \"channel\": 0, \"channel_count\": 2}]}\n"},
         {"Error: Invalid device configuration for Both (device 1 of 1)\n"}},
        {"a name with a control character, as read-config prints it, is written unchanged",
         {"--config-file", "{ini}", "--config-template", "{template}", "configure",
          R"({"devices": [{"name": "Bad\u0001Name", "channel": 0}, {"name": "New", "channel": 1}]})"},
         std::nullopt, nullptr, std::nullopt, 0,
         {"Parsing config from JSON: {\"devices\": [{\"name\": \"Bad\\u0001Name\", \"channel\": 0}, "
          "{\"name\": \"New\", \"channel\": 1}]}\nConfiguration written successfully.\n"},
         {""},
         written_template("1,2") + device_section(1, "Bad\x01Name", "Chan=0", 1) + device_section(2, "New", "Chan=1", 1)},
        {"a name with a line break is refused, naming the device and showing the break",
         {"--config-file", "{ini}", "configure",
          R"({"devices": [{"name": "Fine", "channel": 0}, {"name": "Two\r\nlines", "channel": 1}]})"},
         configured_ini, nullptr, std::nullopt, 1,
         contains("Parsing config from JSON: "),
         {"Error: Invalid device configuration for Two\\r\\nlines (device 2 of 2)\n"}},
        {"debug settings for a file without a vendor section",
         {"--config-file", "{ini}", "configure", R"({"devices": [], "debug": {"level": 1}})"},
         "[ProtocolInformation1]\nDevices=1\n", nullptr, std::nullopt, 1,
         {"Parsing config from JSON: {\"devices\": [], \"debug\": {\"level\": 1}}\n"},
         {"Error: Nothing was written: the configuration file has no VendorInformation section to hold the "
          "debug settings\n"}},
        {"missing file without a template",
         {"--config-file", "{ini}", "configure", R"({"debug": {"level": 1}})"},
         std::nullopt, nullptr, std::nullopt, 1,
         {"Parsing config from JSON: {\"debug\": {\"level\": 1}}\n"},
         contains("Error: Failed to read configuration file: ")},
    });
}

// The JSON may come from a file, for callers whose JSON is longer than a command line may
// be: it is written as the same JSON given on the command line would be.
TEST_F(OsteditCli, ConfigureReadsTheJsonFromAFile) {
    ost_test::TempDir dir;
    ASSERT_EQ(obsim_reset(nullptr), 0);
    std::string json = R"({"devices": [)";
    std::string sections, ids;
    // Builds the JSON, the expected sections and the id list side by side, so that they agree for
    // each device. The padding alone comes to 41 * 3990 = 163590 characters, and its letter
    // changes from one device to the next ("b" for 1, "a" for 26), so that mixed-up names would
    // show.
    for (int i = 1; i <= 41; ++i) {
        const std::string name = "Box " + std::to_string(i) + " " + std::string(3990, static_cast<char>('a' + i % 26));
        json += (i > 1 ? ", " : "") + std::string(R"({"name": ")") + name + R"(", "channel": 0})";
        sections += device_section(i, name, "Chan=0", 1);
        ids += (i > 1 ? "," : "") + std::to_string(i);
    }
    json += "]}";
    // Guards the purpose of the test: with smaller names it would still pass but no longer try a
    // long input.
    ASSERT_GT(json.size(), 162000u);
    const fs::path json_file = dir.write("config.json", json);
    const fs::path ini = dir.path() / "ostrel32.ini";
    const fs::path template_file = dir.write("template.ini", template_ini);
    const std::vector<std::string> start = {"--config-file", path_text(ini), "--config-template",
                                            path_text(template_file), "configure"};
    // Appends to a copy of `start`, so each run begins with the same options, and the tails alone
    // differ.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = start;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    Output output = run_cli(dir, with({"--json-file", path_text(json_file)}));
    EXPECT_EQ(output.exit_code, 0) << output.err;
    // The whole text is echoed, so this also shows that none of it was cut off on the way.
    EXPECT_EQ(output.out, "Parsing config from JSON: " + json + "\nConfiguration written successfully.\n");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(ost_test::TempDir::read(ini), written_template(ids) + sections);
    EXPECT_EQ(ost_test::TempDir::read(json_file), json);  // the caller's file is left to the caller

    // A file that cannot be read is named with the reason; the INI file stays as it was.
    fs::remove(ini);
    output = run_cli(dir, with({"--json-file", path_text(dir.path() / "absent.json")}));
    EXPECT_EQ(output.exit_code, 1);
    // The file is read before anything is echoed, so a failed read leaves standard output empty.
    EXPECT_EQ(output.out, "");
    // The reason is the system's own wording, which differs between platforms, so it is taken from
    // the error code instead of being written out here.
    EXPECT_EQ(output.err, "Error: Failed to read " + path_text(dir.path() / "absent.json") + ": " +
                              std::make_error_code(std::errc::no_such_file_or_directory).message() + "\n");
    // The template must not have been written to the target either: no JSON, no new file.
    EXPECT_FALSE(fs::exists(ini));

    // The JSON comes either way, not both.
    output = run_cli(dir, with({"--json-file", path_text(json_file), "{}"}));
    // Giving both sources is a malformed command line, hence 2 and not the 1 of a failed run,
    // although the file and the "{}" would each be accepted alone.
    EXPECT_EQ(output.exit_code, 2);
    EXPECT_FALSE(output.err.empty());
    EXPECT_FALSE(fs::exists(ini));
}

// The size limit of the readers is applied before writing, so the tool cannot leave behind a file
// that it would refuse afterwards. The value travels in a JSON file, being far too long for a
// command line.
TEST_F(OsteditCli, ConfigureRefusesAFileItsReadersWouldRefuse) {
    ost_test::TempDir dir;
    const fs::path ini = dir.write("ostrel32.ini", configured_ini);
    // A debug file name of 20 MB would make a file that no reader takes (above 16 MiB).
    const fs::path json_file =
        dir.write("config.json", R"({"debug": {"level": 1, "file": ")" + std::string(20'000'000, 'x') + R"("}})");
    const Output output =
        run_cli(dir, {"--config-file", path_text(ini), "configure", "--json-file", path_text(json_file)});
    EXPECT_EQ(output.exit_code, 1);
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix.
    EXPECT_EQ(output.err.rfind("Error: Nothing was written: ", 0), 0u) << output.err;
    // The message has to name the key and its section, so that the user can tell which setting is
    // too long.
    EXPECT_NE(output.err.find("DebugFile in section VendorInformation"), std::string::npos) << output.err;
    // The old content must survive in full, since the refusal comes before the file is touched.
    EXPECT_EQ(ost_test::TempDir::read(ini), configured_ini);
}

// Each path here must be turned down with its own reason, by both subcommands that are tried.
// Endless or blocking files are included because a tool that simply opened and read them would not
// come back until the launcher gives up.
TEST_F(OsteditCli, OnlyRegularFilesOfSensibleSizeAreRead) {
    // Hides the table row type of the same name within this test.
    struct Case {
        const char* what;
        // Prepares the file in the folder of the current round and returns its path, which may
        // also lie outside that folder.
        std::function<fs::path(const ost_test::TempDir&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a folder", [](const ost_test::TempDir& dir) { return dir.path(); }, "Is a directory"},
        {"a file above 16 MiB",
         [](const ost_test::TempDir& dir) {
             const fs::path big = dir.write("big.ini", configured_ini);
             // One byte above the limit: 16 * 1024 * 1024 + 1 = 16777217. The file begins with
             // valid content, so that its size gives the reason for the refusal.
             fs::resize_file(big, 16u * 1024 * 1024 + 1);
             return big;
         },
         "larger than 16 MiB"},
#ifndef _WIN32
        {"an endless device", [](const ost_test::TempDir&) { return fs::path("/dev/zero"); }, "not a regular file"},
        {"a pipe nobody writes",
         [](const ost_test::TempDir& dir) {
             const fs::path pipe = dir.path() / "pipe.ini";
             // Opening a pipe for reading normally waits for a writer, and none ever comes here,
             // so the kind of file has to be found out without such a wait.
             EXPECT_EQ(mkfifo(pipe.c_str(), 0600), 0);
             return pipe;
         },
         "not a regular file"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ost_test::TempDir dir;
        const std::string file = path_text(c.make(dir));
        for (const std::string command : {"read-config", "configure"}) {
            std::vector<std::string> args = {"--config-file", file, command};
            // Without its JSON, configure would end with the usage error 2 and not reach the file
            // at all.
            if (command == "configure") args.push_back(R"({"debug": {"level": 1}})");
            const Output output = run_cli(dir, args);
            EXPECT_EQ(output.exit_code, 1) << command;
            // The same opening is required for both subcommands, as configure too has to read the
            // file before it can change it.
            EXPECT_EQ(output.err.rfind("Error: Failed to read configuration file: ", 0), 0u) << command << ": " << output.err;
            EXPECT_NE(output.err.find(c.reason), std::string::npos) << command << ": " << output.err;
        }
    }
}

// Both subcommands that write must report a protected file as a matter of rights, with advice on
// what to do, and leave its content alone.
TEST_F(OsteditCli, WriteProtectedFileAsksForAdministratorRights) {
    ost_test::TempDir dir;
    const fs::path ini = dir.write("ostrel32.ini", configured_ini);
    fs::permissions(ini, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Finds out whether the protection has any effect, which it has not for root. Opening for
    // reading and writing neither truncates the file nor creates one, so the content stays intact
    // for the comparison at the end.
    if (std::ofstream(ini, std::ios::in | std::ios::out)) {
        // Undone before the skip as well, since a read-only file can keep the folder from being
        // removed on Windows.
        fs::permissions(ini, fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "this user may write read-only files";
    }
    // The default hardware gives autoconfigure a device to write; without one it would fail
    // earlier and with another message.
    ASSERT_EQ(obsim_reset(nullptr), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"--config-file", path_text(ini), "configure", "{\"devices\": []}"},
        {"--config-file", path_text(ini), "autoconfigure"},
    };
    for (const auto& command : commands) {
        const Output output = run_cli(dir, command);
        EXPECT_EQ(output.exit_code, 1) << command.back();
        EXPECT_EQ(output.err.rfind("Permission error: Failed to write configuration file: ", 0), 0u) << output.err;
        const std::string advice = "\nTry running this command with administrator privileges.\n";
        // The first place where the advice is found must also be the end of the text: it comes
        // once and nothing follows it.
        EXPECT_EQ(output.err.find(advice), output.err.size() - advice.size()) << output.err;
    }
    // Write permission returns before the folder is cleaned up; the read below does not depend on
    // it.
    fs::permissions(ini, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(ost_test::TempDir::read(ini), configured_ini);
}

// Without --config-file the tool works on ostrel32.ini in the Windows directory. Elsewhere than on
// Windows a variable names that directory, so the test can point it to a folder of its own.
TEST_F(OsteditCli, DefaultFileInTheWindowsDirectory) {
#ifdef _WIN32
    GTEST_SKIP() << "the system Windows directory is the real one here";
#else
    // Kept so that the variable can be put back, including the case that it was not set.
    const auto previous = platform::environment("OSTREL_WINDOWS_DIR");
    ost_test::TempDir windows;
    // Has to be set before the tool is started, because the tool takes the directory from its
    // environment.
    platform::set_environment("OSTREL_WINDOWS_DIR", path_text(windows.path()));
    const fs::path ini = windows.write("ostrel32.ini", template_ini);
    ost_test::TempDir dir;
    Output output = run_cli(dir, {"autoconfigure"});
    EXPECT_EQ(output.exit_code, 0) << output.err;
    // The reported path proves that the file in the chosen directory was used.
    EXPECT_EQ(output.out.rfind("Wrote 1 devices to " + path_text(ini) + "\n", 0), 0u) << output.out;
    // A second run without the option must find what the first one wrote, so both subcommands
    // agree on the default.
    output = run_cli(dir, {"read-config"});
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_NE(output.out.find("\"name\": \"Simulated CAN interface\""), std::string::npos) << output.out;
    // Later tests in this process would otherwise start the tool with a directory that no longer
    // exists.
    platform::set_environment("OSTREL_WINDOWS_DIR", previous);
#endif
}

// Covers the four encoded lengths and the replacement of a lone surrogate, without starting the
// tool.
TEST(Utf16, ConvertsArgumentsToUtf8) {
    EXPECT_EQ(ostedit_cli::utf16_to_utf8(u"plain"), "plain");
    // The umlaut and the sharp s take two bytes each, the euro sign three.
    EXPECT_EQ(ostedit_cli::utf16_to_utf8(u"Gr\u00FC\u00DFe \u20AC"), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC");
    // The literal holds a surrogate pair, which must become one character of four bytes and not
    // two of three.
    EXPECT_EQ(ostedit_cli::utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // Written as single units because a string literal may not name a lone surrogate. The zero at
    // the end is needed: the conversion to a string view measures the length up to it.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    // The "b" behind the lone unit is no low surrogate, so it must be kept and not swallowed as a
    // second half. The expected text is split because "b" would also count as a hexadecimal digit
    // of the escape.
    EXPECT_EQ(ostedit_cli::utf16_to_utf8(lone), "a\xEF\xBF\xBD" "b");
}

// The variable exists for its initialiser, which registers the environment before main runs.
// GoogleTest takes ownership of the object and calls its TearDown after the tests have finished,
// so nothing here deletes it.
[[maybe_unused]] const auto* const unload_at_exit =
    ::testing::AddGlobalTestEnvironment(new ostbus::testing::UnloadDriverAtExit);

}  // namespace
