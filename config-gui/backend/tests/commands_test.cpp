// The page's commands through a fake host: results, error texts, the events each sends and
// their order, and what they leave in the states; empty states before the start-up load,
// a failed load, saving, and broken locks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/device_config.hpp"
#include "fakes.hpp"
#include "ostbus/network_system/network_system.hpp"
#include "ostbus32/obsim.h"
#include "test_support/temp_dir.hpp"

namespace ostedit::testing {
namespace {

namespace fs = std::filesystem;

// One back end on a fake host, set up, with its start-up tasks finished (or held).
class Harness {
public:
    // With `hold_startup` the two start-up tasks must be held before `setup` starts them, and
    // there is no wait for idle, since the held tasks stay pending until the test calls
    // `release_held`. Otherwise the constructor returns only after the tasks have ended, so a test
    // never races with the start-up load.
    explicit Harness(bool hold_startup = false) {
        if (hold_startup) host.hold_next(2);
        EXPECT_TRUE(backend.setup(host));
        if (!hold_startup) {
            EXPECT_TRUE(host.wait_idle());
        }
        // Drops what start-up sent, so the first `events()` of a test shows only what the test
        // itself caused.
        host.take_events();
    }

    // Points the session at a fresh copy of `text` and loads it.
    void load(const std::string& text = three_devices_ini) {
        // `ini` has to be set before events are compared, because `events()` recognises the
        // session's path by it. The events of the load are dropped, so a test starts from a
        // loaded, unmarked file and an empty queue.
        ini = dir.write("ostrel32.ini", text);
        EXPECT_TRUE(backend.open_config_file(path_text(ini)));
        host.take_events();
    }

    // The events sent since the last look, one "name payload" line each; the session's
    // file path reads INI.
    std::string events() {
        std::string text;
        for (SentEvent& e : host.take_events()) {
            // `configInfo` is null while no file is known, so it is checked to be an object before
            // `configFile` is read. Only the harness's own path is replaced; a different path
            // stays in the text and makes the comparison fail.
            if (e.payload.is_object() && e.payload.contains("configInfo") && e.payload["configInfo"].is_object() &&
                e.payload["configInfo"]["configFile"] == path_text(ini)) {
                e.payload["configInfo"]["configFile"] = "INI";
            }
            // One line per event in sending order, so comparing the whole text checks names,
            // payloads, order and number at once. Taking the events also empties the queue: a
            // second call straight after gives an empty string.
            text += e.name + " " + e.payload.dump() + "\n";
        }
        return text;
    }

    // The device list as get_devices reports it, or its error text.
    std::string devices() {
        // `get_devices` answers null and delivers the list as an event, so the list is read from
        // the queue. The queue must be empty before the call: an event left from an earlier
        // command makes the count differ from one and gives "unexpected events". Tests therefore
        // call `events()` or `take_events()` first.
        CommandResult result = call(backend, "get_devices");
        if (!result) return result.error().message;
        std::vector<SentEvent> sent = host.take_events();
        return sent.size() == 1 ? sent[0].payload.dump() : "unexpected events";
    }

    Json session() {
        CommandResult result = call(backend, "get_session_data");
        // A failure becomes a JSON string holding the error text, so a test can compare either
        // outcome with one expected value.
        return result ? *result : Json(result.error().message);
    }

    ost_test::TempDir dir;
    fs::path ini;
    // `externals` and `err` stand before the back end because it is built from them; members are
    // built in this order and destroyed in reverse, so both outlive it.
    FakeExternals externals;
    std::ostringstream err;
    Backend backend{externals, err};
    FakeHost host;  // after the back end: its workers end first
};

std::string session_event(bool modified) {
    // The text fits only a file that was loaded successfully: it exists, is valid and has no load
    // error, and just the mark varies. The comparison is textual, so the order of the keys counts
    // too. Tests of failed loads spell out their own text.
    return std::string("session-data-changed ") +
           R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,)"
           R"("apiInfo":{"dllVersion":"6.1.0.18","ostbusVersion":"8.5"},)"
           R"("configInfo":{"configFile":"INI","exists":true,"version":"6.1","valid":true,"modified":)" +
           (modified ? "true" : "false") + R"(,"loadError":null}})" + "\n";
}

std::string list(std::initializer_list<const char*> devices) {
    std::string text = "[";
    // The text is longer than one character once a device follows the opening bracket, so the
    // comma comes before the second device and later ones: "[", then "[A", then "[A,B". An empty
    // list gives "[]".
    for (const char* d : devices) text += (text.size() > 1 ? "," : "") + std::string(d);
    return text + "]";
}

std::string event(const std::string& name, const std::string& payload) {
    // The same form as a line of `Harness::events`, newline included, so expected events can be
    // joined with + in the order they must arrive.
    return name + " " + payload + "\n";
}

class Commands : public ::testing::Test {
protected:
    // Gives each test the simulator's default interface, which the expected scan results rely on,
    // whatever interfaces an earlier test set up. A failed assertion here keeps the test body from
    // running.
    void SetUp() override { ASSERT_EQ(obsim_reset(nullptr), 0); }
};

TEST_F(Commands, ResultsEventsAndStateOnALoadedFile) {
    const std::string abc = list({device_a, device_b, device_c});
    const std::string config_loaded = std::string(R"({"devices":)") + abc + R"(,"debug":)" + debug_json + "}";
    // The interface that `scan_for_devices` reports, but under the keys of a configured device:
    // `name`, `ean`, `serial` and `channel_count` in place of `deviceName`, `deviceEan`,
    // `serialNumber` and `channelCount`.
    const std::string simulated =
        R"({"name":"Simulated CAN interface","ean":"20-00000-01234-5","serial":12345,"channel_count":2})";
    struct Case {
        const char* command;
        const char* args;
        // `add_device` answers the index of the new device, so 3 after three existing ones;
        // commands without a result answer null. Column numbers in the refusals count within the
        // argument's own JSON: in {"serial":"12"} the closing quote of the wrong value is
        // character 14, and in {"mode":"Append"} it is character 16.
        std::string answer;  // the result as JSON, or the error text
        std::string events;
        std::string devices_after;
    };
    // The order of events differs by command: `remove_device` sends the session before the list,
    // while the other changing commands send it last. Reordering takes the device out and inserts
    // it at the target, so moving 0 to 2 turns A, B, C into B, C, A, not the swapped C, B, A.
    // Moving to the same place still marks the session. The source index is checked before the
    // target, so 7 and 5 complain about 7. A debug update keeps fields that are absent or null,
    // but a `max_size` of 0 is stored.
    const Case cases[] = {
        {"add_device", R"({"device":{"name":"D","channel":0}})", "3",
         event("device-list-changed", list({device_a, device_b, device_c, R"({"name":"D","channel":0})"})) +
             session_event(true),
         list({device_a, device_b, device_c, R"({"name":"D","channel":0})"})},
        {"get_devices", "{}", "null", event("device-list-changed", abc), abc},
        {"remove_device", R"({"index":1})", "null",
         session_event(true) + event("device-list-changed", list({device_a, device_c})), list({device_a, device_c})},
        {"remove_device", R"({"index":3})", "Device index 3 out of bounds (3 devices)", "", abc},
        {"update_device", R"({"index":2,"device":{"name":"E","ean":"1-2","channel_count":4}})", "null",
         event("device-changed", R"({"deviceIndex":2,"device":{"name":"E","ean":"1-2","channel_count":4}})") +
             session_event(true),
         list({device_a, device_b, R"({"name":"E","ean":"1-2","channel_count":4})"})},
        {"update_device", R"({"index":3,"device":{"name":"E"}})", "Device index 3 out of bounds (3 devices)", "", abc},
        {"reorder_device", R"({"srcIndex":0,"destIndex":2})", "null",
         event("device-list-changed", list({device_b, device_c, device_a})) + session_event(true),
         list({device_b, device_c, device_a})},
        {"reorder_device", R"({"srcIndex":2,"destIndex":0})", "null",
         event("device-list-changed", list({device_c, device_a, device_b})) + session_event(true),
         list({device_c, device_a, device_b})},
        {"reorder_device", R"({"srcIndex":1,"destIndex":1})", "null",
         event("device-list-changed", abc) + session_event(true), abc},
        {"reorder_device", R"({"srcIndex":0,"destIndex":5})", "Device index 5 out of bounds (3 devices)", "", abc},
        {"reorder_device", R"({"srcIndex":7,"destIndex":5})", "Device index 7 out of bounds (3 devices)", "", abc},
        {"get_debug_config", "{}", "null", event("debug-config-changed", debug_json), abc},
        {"update_debug_config", R"({"debugConfig":{"level":4}})", "null",
         event("debug-config-changed", R"({"level":4,"file":"C:\\logs\\ostrel32.log","max_size":1024,"mode":"append"})") +
             session_event(true),
         abc},
        {"update_debug_config", R"({"debugConfig":{"file":null,"max_size":0,"mode":"replace"}})", "null",
         event("debug-config-changed", R"({"level":2,"file":"C:\\logs\\ostrel32.log","max_size":0,"mode":"replace"})") +
             session_event(true),
         abc},
        {"load_config", "{}", "null",
         event("config-loaded", config_loaded) + event("device-list-changed", abc) +
             event("debug-config-changed", debug_json) + session_event(false),
         abc},
        {"scan_for_devices", "{}",
         R"([{"deviceName":"Simulated CAN interface","deviceEan":"20-00000-01234-5","serialNumber":12345,"channelCount":2}])",
         "", abc},
        {"autoconfigure_devices", "{}", "null",
         event("device-list-changed", list({simulated.c_str()})) + session_event(true), list({simulated.c_str()})},
        // Refused by the dispatcher before any command runs.
        {"frobnicate", "{}", "Unknown command frobnicate", "", abc},
        {"remove_device", "{}", "Command remove_device is missing the argument index", "", abc},
        {"remove_device", R"({"index":-1})",
         "Invalid argument index of command remove_device: expected an unsigned integer, found -1", "", abc},
        {"reorder_device", R"({"srcIndex":0,"destIndex":"1"})",
         "Invalid argument destIndex of command reorder_device: expected an unsigned integer, found \"1\"", "", abc},
        {"add_device", R"({"device":{"serial":"12"}})",
         "Invalid argument device of command add_device: invalid type: string \"12\", expected u64 at line 1, column 14",
         "", abc},
        {"update_debug_config", R"({"debugConfig":{"mode":"Append"}})",
         "Invalid argument debugConfig of command update_debug_config: unknown variant `Append`, expected `replace` "
         "or `append` at line 1, column 16",
         "", abc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // A fresh back end and file for each case, so a change or a mark left by one row cannot
        // reach the next.
        Harness h;
        h.load();
        CommandResult result = call(h.backend, c.command, Json::parse(c.args));
        EXPECT_EQ(result ? result->dump() : result.error().message, c.answer);
        // The events have to be read before `devices()`, which sends a command of its own and
        // expects an empty queue.
        EXPECT_EQ(h.events(), c.events);
        EXPECT_EQ(h.devices(), c.devices_after);
    }
}

TEST_F(Commands, EmptyStatesBeforeTheStartUpLoad) {
    // The start-up tasks stay held through the first part of the test, so the commands meet states
    // that nothing has filled yet.
    Harness h(/*hold_startup=*/true);
    EXPECT_EQ(h.session().dump(),
              R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,"apiInfo":null,"configInfo":null})");

    struct Refusal {
        const char* command;
        const char* args;
        const char* error;
    };
    // Each message names the state that is missing. `load_config` and `save_config` fail for want
    // of a file, the others for want of a configuration, and an index of 0 is not reported as out
    // of bounds because there is no list to check it against.
    const Refusal refusals[] = {
        {"get_devices", "{}", "No device configuration found"},
        {"remove_device", R"({"index":0})", "No device configuration found"},
        {"update_device", R"({"index":0,"device":{"name":"X"}})", "No device configuration found"},
        {"reorder_device", R"({"srcIndex":0,"destIndex":0})", "No device configuration found"},
        {"get_debug_config", "{}", "No debug config found"},
        {"load_config", "{}", "No config info loaded"},
        {"save_config", "{}", "No configuration file loaded"},
    };
    for (const Refusal& r : refusals) {
        CommandResult result = call(h.backend, r.command, Json::parse(r.args));
        ASSERT_FALSE(result) << r.command;
        EXPECT_EQ(result.error().message, r.error) << r.command;
    }
    // One check after the whole loop: none of the refused commands may have sent anything.
    EXPECT_EQ(h.events(), "");

    // The commands that add create what is missing; without a file the session is not
    // marked, but still sent.
    const std::string no_file = event(
        "session-data-changed",
        R"({"version":"6.1.0.18","platform":"windows","fullScreenMode":false,"apiInfo":null,"configInfo":null})");
    // The missing list is created with the device as its first entry, hence the answer 0. The
    // debug update below likewise creates a record that holds only the given field, without
    // defaults for the rest.
    CommandResult added = call(h.backend, "add_device", Json::parse(R"({"device":{"name":"X","channel":1}})"));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->dump(), "0");
    EXPECT_EQ(h.events(), event("device-list-changed", R"([{"name":"X","channel":1}])") + no_file);
    ASSERT_TRUE(call(h.backend, "update_debug_config", Json::parse(R"({"debugConfig":{"level":1}})")));
    EXPECT_EQ(h.events(), event("debug-config-changed", R"({"level":1})") + no_file);

    // Once the tasks run, the page learns the filled record from an event.
    h.host.release_held();
    // The events can only be examined once the tasks have ended; looking earlier could miss the
    // one searched for.
    ASSERT_TRUE(h.host.wait_idle());
    bool api_info_sent = false;
    for (const SentEvent& e : h.host.take_events()) {
        // The name is tested first, so `apiInfo` is looked up only in session payloads. One filled
        // record is enough; the other start-up events are not checked here.
        if (e.name == "session-data-changed" && e.payload["apiInfo"].is_object()) api_info_sent = true;
    }
    EXPECT_TRUE(api_info_sent);
    EXPECT_EQ(h.session()["apiInfo"].dump(), R"({"dllVersion":"6.1.0.18","ostbusVersion":"8.5"})");
}

TEST_F(Commands, FailedLoadEmptiesTheConfigurationAndKeepsWhatIsKnownOfTheFile) {
    Harness h;
    h.load();
    // Leaves the session marked as modified, so the later check for `"modified":false` shows that
    // a failed load clears the mark.
    ASSERT_TRUE(call(h.backend, "add_device", Json::parse(R"({"device":{"name":"D","channel":0}})")));

    // The file turns invalid: the reader's message, an emptied configuration, and a
    // session that keeps the file's existence and version but is neither valid nor
    // modified.
    std::string broken = three_devices_ini;
    // Both texts are 8 characters long, so only the letter changes. If the sample text no longer
    // held this entry, `find` would give `npos` and `replace` would throw instead of letting the
    // test go on with a valid file.
    broken.replace(broken.find("RP1210=C"), 8, "RP1210=B");
    h.dir.write("ostrel32.ini", broken);
    // The expected reason comes from the reader itself, so the test fixes the prefix the command
    // adds but not the reader's wording.
    const std::string reader_message = ostrel32::config::read_config(h.ini).error().message;
    EXPECT_FALSE(reader_message.empty());
    h.events();
    CommandResult loaded = call(h.backend, "load_config");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "Failed to read config: " + reader_message);
    // The session keeps the same reason for the page, which shows it once.
    EXPECT_EQ(h.events(),
              "config-loaded {}\ndevice-list-changed null\ndebug-config-changed null\n"
              R"(session-data-changed {"version":"6.1.0.18","platform":"windows","fullScreenMode":false,)"
              R"("apiInfo":{"dllVersion":"6.1.0.18","ostbusVersion":"8.5"},)"
              R"("configInfo":{"configFile":"INI","exists":true,"version":"6.1","valid":false,"modified":false,"loadError":)" +
                  Json("Failed to read config: " + reader_message).dump() + "}}\n");
    EXPECT_EQ(h.devices(), "No device configuration found");
    CommandResult debug = call(h.backend, "get_debug_config");
    ASSERT_FALSE(debug);
    EXPECT_EQ(debug.error().message, "No debug config found");

    // A path that names nothing: exists is false from the start; a missing file is no
    // load error of its own (the status bar says that the file is missing).
    const fs::path missing = h.dir.path() / "missing.ini";
    const std::string missing_message = ostrel32::config::read_config(missing).error().message;
    // Opening fails, yet the path is kept as the session's file: `configInfo` names it below, and
    // the later save is directed to it.
    ost::Status opened = h.backend.open_config_file(path_text(missing));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Failed to read config: " + missing_message);
    h.host.take_events();
    Json info = Json::parse(R"({"configFile":"","exists":false,"version":null,"valid":false,"modified":false,"loadError":null})");
    // The path is set as a JSON value rather than pasted into the text above, so backslashes in it
    // need no escaping by hand.
    info["configFile"] = path_text(missing);
    EXPECT_EQ(h.session()["configInfo"], info);

    // A configuration built after the failed load is saved to that path with the outcome
    // of the writer for a missing file; the mark stays.
    ASSERT_TRUE(call(h.backend, "add_device", Json::parse(R"({"device":{"name":"D","channel":0}})")));
    CommandResult saved = call(h.backend, "save_config");
    ASSERT_FALSE(saved);
    // `rfind` with position 0 matches only at the start of the text, so this is a prefix test.
    // What follows the prefix is left open and printed on failure.
    EXPECT_EQ(saved.error().message.rfind("Failed to read configuration file: ", 0), 0u) << saved.error().message;
    EXPECT_EQ(h.session()["configInfo"]["modified"], true);
    // A missing file is not a reason to try the elevated program; the failure is answered
    // directly.
    EXPECT_TRUE(h.externals.saves.empty());
}

// Revert after the file was deleted, or after it came back broken: the answer says what the
// reader found, and the session says whether the file is there.
TEST_F(Commands, FailedRevertTellsWhetherTheFileIsThere) {
    Harness h;
    h.load();
    struct Step {
        const char* what;
        std::optional<std::string> content;  // none: the file is deleted
        std::string reason;
        bool exists;
    };
    // The steps run in order on one harness, so each starts from the state the previous failure
    // left. The last one checks that `exists` and `loadError` go back after a file was present but
    // broken. The text for a missing file is taken from the error code because its wording depends
    // on the platform.
    const Step steps[] = {
        {"deleted", std::nullopt,
         "Failed to read INI file: " + std::make_error_code(std::errc::no_such_file_or_directory).message(), false},
        {"back, with a broken header", "[VendorInformation\n",
         "Failed to parse INI file: line 1: section header without closing bracket", true},
        {"deleted again", std::nullopt,
         "Failed to read INI file: " + std::make_error_code(std::errc::no_such_file_or_directory).message(), false},
    };
    for (const Step& step : steps) {
        if (step.content) {
            h.dir.write("ostrel32.ini", *step.content);
        } else {
            fs::remove(h.ini);
        }
        // Empties the queue, so `sent` below holds only the events of this step's revert.
        h.events();
        CommandResult reverted = call(h.backend, "load_config");
        ASSERT_FALSE(reverted) << step.what;
        EXPECT_EQ(reverted.error().message, "Failed to read config: " + step.reason) << step.what;
        const Json info = h.session()["configInfo"];
        EXPECT_EQ(info["exists"], step.exists) << step.what;
        EXPECT_EQ(info["valid"], false) << step.what;
        // The session words the failure as the answer does. A missing file is no load error of
        // its own: the status bar says it is missing.
        EXPECT_EQ(info["loadError"], step.exists ? Json(reverted.error().message) : Json(nullptr)) << step.what;
        const std::string sent = h.events();
        EXPECT_NE(sent.find(std::string(R"("exists":)") + (step.exists ? "true" : "false")), std::string::npos)
            << step.what << ": " << sent;
    }
}

TEST_F(Commands, SaveWritesTheFileAndClearsTheMark) {
    Harness h;
    h.load();
    ASSERT_TRUE(call(h.backend, "remove_device", Json::parse(R"({"index":0})")));
    // Only the level is given; the file written below must still carry the other debug fields as
    // they were loaded.
    ASSERT_TRUE(call(h.backend, "update_debug_config", Json::parse(R"({"debugConfig":{"level":3}})")));
    h.events();

    CommandResult saved = call(h.backend, "save_config");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->dump(), "null");
    EXPECT_EQ(h.events(), session_event(false));
    // Reads the file back from disk, so the comparison covers what was really stored and not what
    // the back end holds in memory.
    auto written = ostrel32::config::read_config(h.ini);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(ostrel32::config::to_json_value(*written).dump(),
              std::string(R"({"devices":)") + list({device_b, device_c}) +
                  R"(,"debug":{"level":3,"file":"C:\\logs\\ostrel32.log","max_size":1024,"mode":"append"}})");
    // A file that can be written is saved directly, without the elevated program.
    EXPECT_TRUE(h.externals.saves.empty());
}

// A device name from a hand-edited file that holds a control character is written back as
// it was read when another device changes; a name that cannot be stored is refused with a
// message that says which device it is and shows the character.
TEST_F(Commands, AStoredNameWithAControlCharacterNeverStopsASave) {
    std::string text = three_devices_ini;
    // The name stands in two entries, and both are changed so that they agree. The comma and the
    // carriage return tie each match to the complete value B. The escape `\x01` ends before the N,
    // which is not a hexadecimal digit.
    const std::pair<std::string, std::string> edits[] = {{"DeviceDescription=B,", "DeviceDescription=Bad\x01Name,"},
                                                         {"DeviceName=B\r", "DeviceName=Bad\x01Name\r"}};
    for (const auto& [from, to] : edits) text.replace(text.find(from), from.size(), to);
    Harness h;
    h.load(text);
    ASSERT_TRUE(call(h.backend, "update_device",
                     Json::parse(R"({"index":0,"device":{"name":"A2","ean":"20-00000-01234-5","serial":12345,"channel_count":2}})")));
    h.events();

    CommandResult saved = call(h.backend, "save_config");
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(h.events(), session_event(false));
    // The raw bytes are compared first, since they show the control character and the line ends
    // exactly as stored; reading through the parser below shows that the result is still a valid
    // configuration.
    const std::string written = ost_test::TempDir::read(h.ini);
    EXPECT_NE(written.find("DeviceDescription=Bad\x01Name, USB\r\nDeviceName=Bad\x01Name\r\n"), std::string::npos)
        << written;
    auto back = ostrel32::config::read_config(h.ini);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->devices->size(), 3u);
    EXPECT_EQ(back->devices->at(0).name, "A2");
    EXPECT_EQ(back->devices->at(1).name, "Bad\x01Name");

    ASSERT_TRUE(call(h.backend, "update_device",
                     Json::parse(R"({"index":2,"device":{"name":"Two\nlines\u0001","channel":0}})")));
    h.events();
    CommandResult refused = call(h.backend, "save_config");
    ASSERT_FALSE(refused);
    // The JSON escapes in the update become a real newline and control character in the name, and
    // the message turns them back into visible escapes. It counts devices from 1, so index 2 is
    // device 3 of 3.
    EXPECT_EQ(refused.error().message, "Invalid device configuration for Two\\nlines\\u0001 (device 3 of 3)");
    EXPECT_EQ(h.events(), "");
    EXPECT_EQ(h.session()["configInfo"]["modified"], true);
    // A refused save leaves the file byte for byte as the previous save wrote it.
    EXPECT_EQ(ost_test::TempDir::read(h.ini), written);
}

// Makes `file` refuse writing, for this user too where possible; false when it cannot.
bool write_protect(const fs::path& file) {
    // Removing the write bits is enough for an ordinary user, but a privileged one can write
    // regardless of them, which is why the result is probed by opening the file.
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Opening for both reading and writing neither creates nor empties the file, so the probe
    // leaves its content intact.
    if (!std::ofstream(file, std::ios::in | std::ios::out)) return true;
#ifndef _WIN32
    const std::string command = "chattr +i '" + file.string() + "' 2>/dev/null";
    // The immutable flag stops privileged users too, but setting it needs rights and a file system
    // that supports it. A zero exit status is not taken as proof; the file is probed again.
    if (std::system(command.c_str()) == 0 && !std::ofstream(file, std::ios::in | std::ios::out)) return true;
#endif
    return false;
}

void unprotect(const fs::path& file) {
#ifndef _WIN32
    // The flag has to go before the permissions are restored, because an immutable file refuses
    // that change, and refuses deletion as well. The result is ignored, since the flag may never
    // have been set.
    const std::string command = "chattr -i '" + file.string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
#endif
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Commands, SaveOfAWriteProtectedFileGoesThroughTheElevatedProgram) {
    Harness h;
    h.load();
    if (!write_protect(h.ini)) {
        // A failed attempt has already taken the write bits away, so they are restored before the
        // test is skipped.
        unprotect(h.ini);
        GTEST_SKIP() << "no way to write-protect a file for this user";
    }
    ASSERT_TRUE(call(h.backend, "remove_device", Json::parse(R"({"index":2})")));
    h.events();

    // The elevated program fails (or the user declined): its text is the answer, the mark
    // stays and nothing is sent.
    h.externals.save_result = ost::fail(-1, "CLI tool failed with code 1");
    CommandResult refused = call(h.backend, "save_config");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "CLI tool failed with code 1");
    EXPECT_EQ(h.events(), "");
    EXPECT_EQ(h.session()["configInfo"]["modified"], true);

    // An empty status means success. The second save needs no new change, because the refused one
    // kept both the configuration and the mark.
    h.externals.save_result = {};
    CommandResult saved = call(h.backend, "save_config");
    EXPECT_TRUE(saved);
    EXPECT_EQ(h.events(), session_event(false));
    unprotect(h.ini);

    // The refused attempt is recorded as well, so there are two saves, and both must carry the
    // same path and the same two remaining devices.
    ASSERT_EQ(h.externals.saves.size(), 2u);
    for (const FakeExternals::Save& save : h.externals.saves) {
        EXPECT_EQ(save.path, path_text(h.ini));
        EXPECT_EQ(ostrel32::config::to_json_value(save.config).dump(),
                  std::string(R"({"devices":)") + list({device_a, device_b}) + R"(,"debug":)" + debug_json + "}");
    }
    EXPECT_EQ(ost_test::TempDir::read(h.ini), three_devices_ini);  // only the elevated program writes
}

TEST_F(Commands, DocumentsOpenThroughTheSystem) {
    Harness h;
    CommandResult guide = call(h.backend, "open_user_guide");
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->dump(), "null");
    h.externals.open_result = ost::fail(-1, "ReleaseNotes.txt was not found in application directory");
    CommandResult notes = call(h.backend, "open_release_notes");
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().message, "ReleaseNotes.txt was not found in application directory");
    // Both documents are asked for by name relative to the program's directory, and the request
    // that failed is recorded too. No configuration file was opened, so these commands do not
    // depend on one.
    EXPECT_EQ(h.externals.documents, (std::vector<std::string>{"doc/userguide.html", "ReleaseNotes.txt"}));
    EXPECT_EQ(h.events(), "");
}

TEST_F(Commands, ScanAndAutoconfigureWithoutInterfaces) {
    Harness h;
    h.load();
    // Only a virtual interface, whose EAN reads 0: nothing is offered.
    ASSERT_EQ(obsim_reset(R"({"interfaces": [{"description": "Virtual", "ean": 0, "channels": 2}]})"), 0);
    // Finding nothing is a successful scan with an empty list, but an error for
    // `autoconfigure_devices`, which then keeps the configured devices instead of replacing them
    // with none.
    CommandResult scanned = call(h.backend, "scan_for_devices");
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->dump(), "[]");
    CommandResult configured = call(h.backend, "autoconfigure_devices");
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().message, "No connected devices found. Check the connection and try again.");
    EXPECT_EQ(h.events(), "");
    EXPECT_EQ(h.devices(), list({device_a, device_b, device_c}));

    // A driver failure passes the enumeration's message through.
    ASSERT_EQ(obsim_inject(OBSIM_ENUM_HARDWARE_EX, -1, -1, obERR_DRIVERFAILED, 2), 0);
    for (const char* command : {"scan_for_devices", "autoconfigure_devices"}) {
        CommandResult failed = call(h.backend, command);
        ASSERT_FALSE(failed) << command;
        EXPECT_EQ(failed.error().message, "Failed to get number of channels: The device driver reported an error");
    }
    obsim_clear_injections();
    // The failed automatic configuration again leaves the three loaded devices in place.
    EXPECT_EQ(h.devices(), list({device_a, device_b, device_c}));
}

TEST_F(Commands, BrokenLocksFailEveryLaterAttemptOnTheirStateOnly) {
    Harness h;
    h.load();

    // A failed event send is ignored.
    h.host.fail_sends(true);
    CommandResult ignored = call(h.backend, "get_devices");
    EXPECT_TRUE(ignored);
    h.host.fail_sends(false);

    // The session breaks while add_device reports the change: the device stays added.
    h.host.throw_on("session-data-changed");
    // The fake host throws while the session event is being sent, with the session's lock held.
    // The dispatcher turns the exception into an error answer, but the lock stays poisoned. The
    // list had been changed before that, so D remains.
    CommandResult failed = call(h.backend, "add_device", Json::parse(R"({"device":{"name":"D","channel":0}})"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Command add_device failed: the page went away");
    // The host stops throwing here, so the failures that follow come from the poisoned lock and
    // not from the fake.
    h.host.throw_on("");
    const std::string session_broken = "Failed to lock session data: poisoned lock: another task failed inside";
    CommandResult again = call(h.backend, "add_device", Json::parse(R"({"device":{"name":"E","channel":0}})"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, session_broken);
    // Both adds left events behind, and `devices()` needs an empty queue. The list then holds E as
    // well, although its command failed: the configuration is changed before the session is
    // locked.
    h.host.take_events();
    EXPECT_EQ(h.devices(), list({device_a, device_b, device_c, R"({"name":"D","channel":0})",
                                 R"({"name":"E","channel":0})"}));
    EXPECT_EQ(h.session(), Json(session_broken));
    for (const char* command : {"load_config", "save_config"}) {
        CommandResult result = call(h.backend, command);
        ASSERT_FALSE(result) << command;
        EXPECT_EQ(result.error().message, session_broken) << command;
    }
    EXPECT_FALSE(h.backend.refresh_api_info());

    // Now the configuration breaks too.
    h.host.throw_on("debug-config-changed");
    // `get_debug_config` changes nothing, but it sends its event with the configuration locked, so
    // an exception from the host poisons this lock too.
    EXPECT_FALSE(call(h.backend, "get_debug_config"));
    h.host.throw_on("");
    const std::string config_broken = "Failed to lock config state: poisoned lock: another task failed inside";
    // With both locks broken, `load_config` now names the configuration, while it named the
    // session above when only that was broken. It therefore takes the configuration's lock first,
    // and a change of that order would show here.
    for (const char* command : {"get_devices", "get_debug_config", "autoconfigure_devices", "load_config"}) {
        CommandResult result = call(h.backend, command);
        ASSERT_FALSE(result) << command;
        EXPECT_EQ(result.error().message, config_broken) << command;
    }
    // Commands that touch no state go on working.
    EXPECT_TRUE(call(h.backend, "scan_for_devices"));
    EXPECT_TRUE(call(h.backend, "open_user_guide"));
}

}  // namespace
}  // namespace ostedit::testing
