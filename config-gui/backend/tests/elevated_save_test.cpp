// Saving through the command-line program (its arguments, their Windows quoting, the
// failures with their texts, and a real run of the program on a file), and opening the
// documents beside the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/device_config.hpp"
#include "fakes.hpp"
#include "ostedit/documents.hpp"
#include "ostedit/elevated_save.hpp"
#include "ostedit/system_externals.hpp"
#include "platform/system.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace ostedit::testing {
namespace {

namespace fs = std::filesystem;
using ostrel32::config::Config;

// Splits a Windows command line's parameters into arguments by the rules of the C
// runtime and CommandLineToArgvW: 2n backslashes before a quote give n and the quote
// opens or closes a quoted part; 2n+1 give n and a literal quote; other backslashes are
// literal; blanks outside quotes separate.
std::vector<std::string> split_windows_parameters(const std::string& line) {
    std::vector<std::string> arguments;
    std::string current;
    bool in_argument = false, quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            in_argument = true;
            if (i < line.size() && line[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
            } else {
                current.append(n, '\\');
            }
        } else if (c == '"') {
            quoted = !quoted;
            in_argument = true;
            ++i;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_argument) arguments.push_back(std::exchange(current, {}));
            in_argument = false;
            ++i;
        } else {
            current.push_back(c);
            in_argument = true;
            ++i;
        }
    }
    if (in_argument) arguments.push_back(current);
    return arguments;
}

TEST(WindowsQuoting, EnclosesAndEscapesQuotesAndTheBackslashesBeforeThem) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"with blanks and\ttab", "\"with blanks and\ttab\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\a\b)", R"("C:\a\b")"},                      // backslashes elsewhere stay
        {R"(C:\dir\)", R"("C:\dir\\")"},                   // before the closing quote: doubled
        {R"(a\"b)", R"("a\\\"b")"},                        // before an inner quote: doubled, plus one
        {R"(a\\"b\\)", R"("a\\\\\"b\\\\")"},
        {R"(\\server\share)", R"("\\server\share")"},
        {R"({"file":"C:\\logs\\"})", R"("{\"file\":\"C:\\logs\\\\\"}")"},  // JSON of a path ending in a backslash
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
        // The program's parser gets the argument back exactly.
        EXPECT_EQ(split_windows_parameters(windows_parameters({"configure", c.argument})),
                  (std::vector<std::string>{"configure", c.argument}))
            << c.argument;
    }
}

TEST(WindowsQuoting, TheCommandLineOfASaveNamesTheFileAndTheJsonFile) {
    EXPECT_EQ(windows_parameters(cli_arguments("C:\\Windows\\ostrel32.ini", "C:\\Temp\\ostedit-1.json")),
              R"(--config-file "C:\Windows\ostrel32.ini" configure --json-file "C:\Temp\ostedit-1.json")");
    EXPECT_EQ(windows_parameters(cli_arguments("C:\\Program Files\\x.ini", "C:\\My Temp\\")),
              R"(--config-file "C:\Program Files\x.ini" configure --json-file "C:\My Temp\\")");
}

// Points the system's temporary folder at a folder of the test's own while it lives.
class OwnTemporaryFolder {
public:
    OwnTemporaryFolder() {
        for (const char* name : names) {
            saved_.push_back(platform::environment(name));
            platform::set_environment(name, path_text(dir_.path()));
        }
    }
    ~OwnTemporaryFolder() {
        for (std::size_t i = 0; i < std::size(names); ++i) platform::set_environment(names[i], saved_[i]);
    }

    const fs::path& path() const { return dir_.path(); }
    bool empty() const { return fs::is_empty(dir_.path()); }

private:
    static constexpr const char* names[] = {"TMPDIR", "TMP", "TEMP"};
    ost_test::TempDir dir_;
    std::vector<std::optional<std::string>> saved_;
};

// Stands in for the system's launcher, and looks at the file that carries the JSON while
// the program would run.
class FakeLauncher : public ElevatedLauncher {
public:
    ost::Result<ProgramExit> result = ProgramExit{};
    fs::path program;
    std::vector<std::string> arguments;
    int runs = 0;
    std::string json_seen;      // the content of the file named after --json-file
    bool private_seen = false;  // whether only its owner could read and write it

    ost::Result<ProgramExit> run_elevated(const fs::path& p, const std::vector<std::string>& a) override {
        ++runs;
        program = p;
        arguments = a;
        if (a.size() == 5 && a[3] == "--json-file") {
            const fs::path file = fs::u8path(a[4]);
            json_seen = fs::exists(file) ? ost_test::TempDir::read(file) : "(no file)";
#ifdef _WIN32
            private_seen = true;  // the file's rules are the system's access lists here
#else
            private_seen = fs::status(file).permissions() == (fs::perms::owner_read | fs::perms::owner_write);
#endif
        }
        return result;
    }
};

TEST(ElevatedSave, StartsTheProgramBesideThisOneAndTakesOnlyExitCodeZeroAsSuccess) {
    ost_test::TempDir dir;
    const fs::path program_file = dir.path() / "ostedit";
    dir.write(cli_file_name, "");
    Config config;
    config.devices.emplace();
    config.devices->push_back({});
    config.devices->back().name = "A \"quoted\" name";
    const std::string json = *ostrel32::config::config_to_compact_json(config);
    const std::string cli = cli_file_name;

    struct Case {
        const char* what;
        ost::Result<fs::path> program;
        bool cli_present;
        ost::Result<ProgramExit> launched;
        std::string error;  // empty: success
    };
    const Case cases[] = {
        {"success", program_file, true, ProgramExit{}, ""},
        {"the program failed silently", program_file, true, ProgramExit{1, ""}, "CLI tool failed with code 1"},
        {"a code above 2^31", program_file, true, ProgramExit{0xC0000005, ""}, "CLI tool failed with code 3221225477"},
        // Its own first line says why, in the user's words; its advice to the console's user
        // after that is not for the window's.
        {"the program said why", program_file, true,
         ProgramExit{1, "\nPermission error: Failed to write configuration file: Permission denied\r\n"
                        "Try running this command with administrator privileges.\n"},
         "Permission error: Failed to write configuration file: Permission denied"},
        {"it said only blanks", program_file, true, ProgramExit{2, " \n\t\n"}, "CLI tool failed with code 2"},
        {"the user declined", program_file, true,
         ost::fail(1223, "The operation was canceled by the user. (os error 1223)"),
         "The operation was canceled by the user. (os error 1223)"},
        {"no program file", ost::fail(5, "Access is denied. (os error 5)"), true, ProgramExit{},
         "Failed to find application directory: Access is denied. (os error 5)"},
        {"no command-line program", dir.path() / "elsewhere" / "ostedit", true, ProgramExit{},
         cli + " was not found in application directory, reinstall the application if the problem persists."},
    };
    for (const Case& c : cases) {
        OwnTemporaryFolder temporary;
        FakeLauncher launcher;
        launcher.result = c.launched;
        ost::Status saved = save_config_with_cli(c.program, "C:\\data dir\\ostrel32.ini", config, launcher);
        if (c.error.empty()) {
            EXPECT_TRUE(saved) << c.what << ": " << saved.error().message;
        } else {
            ASSERT_FALSE(saved) << c.what;
            EXPECT_EQ(saved.error().message, c.error) << c.what;
        }
        if (c.program && fs::exists(c.program->parent_path() / cli)) {
            EXPECT_EQ(launcher.runs, 1) << c.what;
            EXPECT_EQ(launcher.program, dir.path() / cli) << c.what;
            // The JSON goes in a private file of the temporary folder, which is gone again
            // however the program ended.
            ASSERT_EQ(launcher.arguments.size(), 5u) << c.what;
            EXPECT_EQ(std::vector<std::string>(launcher.arguments.begin(), launcher.arguments.begin() + 4),
                      (std::vector<std::string>{"--config-file", "C:\\data dir\\ostrel32.ini", "configure",
                                                "--json-file"}))
                << c.what;
            EXPECT_TRUE(fs::equivalent(fs::u8path(launcher.arguments[4]).parent_path(), temporary.path())) << c.what;
            EXPECT_EQ(launcher.json_seen, json) << c.what;
            EXPECT_TRUE(launcher.private_seen) << c.what;
        } else {
            EXPECT_EQ(launcher.runs, 0) << c.what;
        }
        EXPECT_TRUE(temporary.empty()) << c.what;
    }
}

// A list far longer than a Windows command line (32,767 characters) is saved through the
// command-line program as it is, and its file is removed afterwards.
TEST(ElevatedSave, AListLongerThanACommandLineIsWrittenWhole) {
    ost_test::TempDir dir;
    const fs::path ini = dir.write("ostrel32.ini", three_devices_ini);
    const fs::path program_file = fs::u8path(OSTEDIT_CLI_DIR) / "ostedit";
    const std::unique_ptr<ElevatedLauncher> launcher = system_elevated_launcher();
    OwnTemporaryFolder temporary;

    Config config;
    config.devices.emplace();
    for (int i = 0; i < 41; ++i) {
        ostrel32::config::Device device;
        device.name = "Box " + std::to_string(i) + " " + std::string(3990, static_cast<char>('a' + i % 26));
        device.ean = "20-00000-01234-5";
        device.serial = 1000 + i;
        device.channel_count = 2;
        config.devices->push_back(std::move(device));
    }
    ASSERT_GT(ostrel32::config::config_to_compact_json(config)->size(), 162000u);

    ost::Status saved = save_config_with_cli(program_file, path_text(ini), config, *launcher);
    ASSERT_TRUE(saved) << saved.error().message;
    auto read = ostrel32::config::read_config(ini);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->devices);
    EXPECT_EQ(ostrel32::config::to_json_value(Config{read->devices, std::nullopt}),
              ostrel32::config::to_json_value(config));
    EXPECT_TRUE(temporary.empty());
}

// The system's launcher with the command-line program built in the tree: the file is
// written exactly as configured, through names with blanks, backslashes and a trailing
// backslash; a file it cannot write fails with the program's own message.
TEST(ElevatedSave, TheCommandLineProgramWritesTheFile) {
    ost_test::TempDir dir;
    fs::create_directories(dir.path() / "my files");
    const fs::path ini = dir.write("my files/ostrel32.ini", three_devices_ini);
    const fs::path program_file = fs::u8path(OSTEDIT_CLI_DIR) / "ostedit";
    const std::unique_ptr<ElevatedLauncher> launcher = system_elevated_launcher();
    OwnTemporaryFolder temporary;

    Config config = *ostrel32::config::parse_config_json(
        R"({"devices":[{"name":"Box one \\ two","ean":"20-00000-01234-5","serial":12345,"channel_count":2},)"
        R"({"name":"C:\\","channel":1,"channel_count":1}],)"
        R"("debug":{"level":5,"file":"C:\\logs\\","max_size":64,"mode":"replace"}})");
    ost::Status saved = save_config_with_cli(program_file, path_text(ini), config, *launcher);
    ASSERT_TRUE(saved) << saved.error().message;
    auto read = ostrel32::config::read_config(ini);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(ostrel32::config::to_json_value(*read), ostrel32::config::to_json_value(config));

    ost::Status refused =
        save_config_with_cli(program_file, path_text(dir.path() / "no such dir" / "x.ini"), config, *launcher);
    ASSERT_FALSE(refused);
#ifdef _WIN32
    // The shell's elevated start gives the program's exit code only.
    EXPECT_EQ(refused.error().message, "CLI tool failed with code 1");
#else
    EXPECT_EQ(refused.error().message, "Error: Failed to read configuration file: No such file or directory");
#endif
    EXPECT_TRUE(temporary.empty());
}

class FakeOpener : public DocumentOpener {
public:
    ost::Status result;
    std::vector<fs::path> opened;

    ost::Status open(const fs::path& file) override {
        opened.push_back(file);
        return result;
    }
};

TEST(Documents, AreOpenedBesideTheProgramOrReportedMissing) {
    ost_test::TempDir dir;
    fs::create_directories(dir.path() / "doc");
    dir.write("doc/userguide.html", "<html></html>");
    dir.write("ReleaseNotes.txt", "notes");
    ost_test::TempDir empty;

    struct Case {
        const char* what;
        std::string name;
        ost::Result<fs::path> program;
        ost::Status opener_result;
        std::optional<fs::path> opened;  // what the opener got, if called
        std::string error;
    };
    const Case cases[] = {
        {"the user guide", user_guide, dir.path() / "ostedit", {}, dir.path() / "doc" / "userguide.html", ""},
        {"the release notes", release_notes, dir.path() / "ostedit", {}, dir.path() / "ReleaseNotes.txt", ""},
        {"a missing guide", user_guide, empty.path() / "ostedit", {}, std::nullopt,
         "doc/userguide.html was not found in application directory"},
        {"the opener fails", release_notes, dir.path() / "ostedit", ost::fail(-1, "no application for .txt"),
         dir.path() / "ReleaseNotes.txt", "Failed to open ReleaseNotes.txt: no application for .txt"},
        {"no program file", user_guide, ost::fail(2, "gone (os error 2)"), {}, std::nullopt,
         "Failed to find application directory: gone (os error 2)"},
    };
    for (const Case& c : cases) {
        auto opener = std::make_unique<FakeOpener>();
        opener->result = c.opener_result;
        FakeOpener& seen = *opener;
        ExternalsSettings settings;
        settings.program_file = c.program;
        settings.opener = std::move(opener);
        SystemExternals externals(std::move(settings));
        ost::Status opened = externals.open_document(c.name);
        if (c.error.empty()) {
            EXPECT_TRUE(opened) << c.what << ": " << opened.error().message;
        } else {
            ASSERT_FALSE(opened) << c.what;
            EXPECT_EQ(opened.error().message, c.error) << c.what;
        }
        if (c.opened) {
            ASSERT_EQ(seen.opened.size(), 1u) << c.what;
            EXPECT_TRUE(fs::equivalent(seen.opened[0], *c.opened)) << c.what << ": " << seen.opened[0];
        } else {
            EXPECT_TRUE(seen.opened.empty()) << c.what;
        }
    }
}

#ifndef _WIN32
// The system's opener here hands the file to xdg-open, found on the PATH, as one argument.
TEST(Documents, TheSystemsOpenerHandsTheFileToXdgOpen) {
    ost_test::TempDir dir;
    fs::create_directories(dir.path() / "bin");
    const fs::path script = dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.arg\"\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path document = dir.write("a 'b' \"c\" $(d).html", "");

    const std::optional<std::string> saved_path = platform::environment("PATH");
    const std::unique_ptr<DocumentOpener> opener = system_document_opener();
    platform::set_environment("PATH", "/nonexistent:" + path_text(dir.path() / "bin"));
    ost::Status opened = opener->open(document);
    platform::set_environment("PATH", path_text(dir.path()));
    ost::Status missing = opener->open(document);
    platform::set_environment("PATH", saved_path);

    ASSERT_TRUE(opened) << opened.error().message;
    const fs::path handed = dir.path() / "bin" / "xdg-open.arg";
    // The script may still be writing when it is first seen.
    EXPECT_TRUE(ost_test::eventually(
        [&] { return fs::exists(handed) && ost_test::TempDir::read(handed) == path_text(document); }));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "xdg-open was not found on the PATH");
}
#endif

TEST(RunningProgram, IsThisTestProgram) {
    auto file = running_program_file();
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(fs::equivalent(*file, platform::executable_path()));
}

}  // namespace
}  // namespace ostedit::testing
