#include "process/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "test_support/scenario.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using ostrel32::DebugLogSettings;

std::string lines_of_100(int count, char first = 'a') {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text.append(99, static_cast<char>(first + i % 26));
        text.push_back('\n');
    }
    return text;
}

void write_record(logging::Logger& logger, logging::Level level, std::optional<std::uint32_t> rp1210,
                  std::string_view message) {
    const logging::Metadata meta{level, "ostrel32", rp1210};
    if (logger.enabled(meta)) logger.write(logging::Record{meta, message});
}

// The messages of the file's lines, each line checked for the time stamp and level format.
std::vector<std::string> messages_in(const std::filesystem::path& file) {
    static const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) \[(ERROR|WARN|INFO|DEBUG|TRACE)\] (.*))");
    std::vector<std::string> messages;
    std::string text = ost_test::TempDir::read(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::smatch match;
        const std::string one = text.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, match, line)) << one;
        messages.push_back(match.size() > 3 ? match[2].str() + " " + match[3].str() : one);
    }
    EXPECT_EQ(start, text.size()) << "the file ends in the middle of a line";
    return messages;
}

TEST(DebugLog, CutKeepsTheNewestBytesFromALineStart) {
    ost_test::TempDir dir;
    struct Case {
        std::string name;
        std::string content;
        std::uint64_t limit;
        std::string kept;
    };
    const std::string lines = lines_of_100(30);
    const std::string no_feed(3000, 'x');
    const Case cases[] = {
        // Cut at 1976, first line feed at 1999: the last 1000 bytes, ten whole lines.
        {"lines", lines, 1024, lines.substr(2000)},
        {"exact", std::string(1024, 'y'), 1024, std::string(1024, 'y')},
        {"shorter", "short\n", 1024, "short\n"},
        // Without a line feed in the tail the cut stays where it fell.
        {"no_feed", no_feed, 1024, no_feed.substr(3000 - 1024)},
        {"feed_is_last", std::string(2000, 'z') + "\n", 1024, ""},
    };
    for (const auto& c : cases) {
        const auto file = dir.write(c.name + ".log", c.content);
        EXPECT_TRUE(ostrel32::cut_to_newest(file, c.limit).has_value()) << c.name;
        EXPECT_EQ(ost_test::TempDir::read(file), c.kept) << c.name;
    }
    EXPECT_FALSE(ostrel32::cut_to_newest(dir.path() / "missing.log", 1024).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.log"));
}

TEST(DebugLog, CutWorksOnFilesBeyondFourGigabytes) {
    // A sparse file: only the kept tail is ever read or written.
    ost_test::TempDir dir;
    const auto file = dir.write("big.log", "");
    const std::uint64_t hole = (std::uint64_t{5} << 30) + 123;
    std::filesystem::resize_file(file, hole);
    {
        std::ofstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(hole));
        out << "partial line\n" << lines_of_100(5, 'A');
    }
    ASSERT_TRUE(ostrel32::cut_to_newest(file, 600).has_value());
    EXPECT_EQ(ost_test::TempDir::read(file), lines_of_100(5, 'A'));
}

TEST(DebugLog, LevelFilterComparesTheRp1210Level) {
    struct Case {
        std::int32_t debug_level;
        std::optional<std::uint32_t> rp1210;
        bool passes;
    };
    const Case cases[] = {
        {2, 1, true},   {2, 2, true},   {2, 3, false},       {2, std::nullopt, false},
        {999, 4, true}, {999, std::nullopt, false}, {1000, std::nullopt, true}, {1000, 5, true},
        {1, 1, true},   {1, 0xFFFFFFFF, false},     {2000, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ostrel32::debug_level_passes(c.debug_level, c.rp1210), c.passes)
            << c.debug_level << " / " << (c.rp1210 ? std::to_string(*c.rp1210) : "none");
}

TEST(DebugLog, WritesTheRecordsThatPassItsLevel) {
    ost_test::TempDir dir;
    const auto file = dir.path() / "rp1210.log";
    auto opened = ostrel32::open_debug_log({2, file.string(), 0, 1});
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(*opened);
    auto& logger = **opened;
    write_record(logger, logging::Level::Error, 1, "error level 1");
    write_record(logger, logging::Level::Info, 2, "info level 2");
    write_record(logger, logging::Level::Info, 3, "info level 3");
    write_record(logger, logging::Level::Warn, std::nullopt, "no pair");
    write_record(logger, logging::Level::Debug, 1, "debug level 1");
    opened->reset();
    EXPECT_EQ(messages_in(file), (std::vector<std::string>{"ERROR error level 1", "INFO info level 2"}));
}

TEST(DebugLog, LevelThousandWritesEverythingAlsoToStandardOutput) {
    ost_test::TempDir dir;
    const auto file = dir.path() / "all.log";
    auto opened = ostrel32::open_debug_log({1000, file.string(), 0, 1});
    ASSERT_TRUE(opened.has_value() && *opened);
    ::testing::internal::CaptureStdout();
    write_record(**opened, logging::Level::Debug, std::nullopt, "debug without pair");
    write_record(**opened, logging::Level::Info, 5, "level 5");
    write_record(**opened, logging::Level::Trace, std::nullopt, "trace");
    const std::string out = ::testing::internal::GetCapturedStdout();
    opened->reset();
    const std::vector<std::string> expected{"DEBUG debug without pair", "INFO level 5"};
    EXPECT_EQ(messages_in(file), expected);
    EXPECT_NE(out.find("[DEBUG] debug without pair\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] level 5\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("trace"), std::string::npos);
}

TEST(DebugLog, AppendCutsFirstAndReplaceStartsAnEmptyFile) {
    ost_test::TempDir dir;
    const std::string old = lines_of_100(30);
    struct Case {
        std::uint32_t mode;
        std::uint32_t size_kb;
        std::string kept;
    };
    const Case cases[] = {
        {1, 1, old.substr(2000)},
        {1, 0, old},  // no limit: never cut
        {0, 1, ""},   // a new log: the old text is gone, not left behind the new lines
        {2, 0, ""},
    };
    for (const auto& c : cases) {
        const auto file = dir.write("mode.log", old);
        auto opened = ostrel32::open_debug_log({1, file.string(), c.size_kb, c.mode});
        ASSERT_TRUE(opened.has_value() && *opened);
        write_record(**opened, logging::Level::Error, 1, "new line");
        opened->reset();
        const std::string text = ost_test::TempDir::read(file);
        ASSERT_GE(text.size(), c.kept.size()) << c.mode;
        EXPECT_EQ(text.substr(0, c.kept.size()), c.kept) << c.mode << "/" << c.size_kb;
        const std::string added = text.substr(c.kept.size());
        EXPECT_TRUE(added.find("[ERROR] new line\n") != std::string::npos && added.back() == '\n' &&
                    std::count(added.begin(), added.end(), '\n') == 1)
            << c.mode << ": " << added;
    }
}

TEST(DebugLog, NoLogWithoutFileOrLevel) {
    ost_test::TempDir dir;
    const auto file = dir.path() / "none.log";
    for (std::int32_t level : {0, -1}) {
        auto opened = ostrel32::open_debug_log({level, file.string(), 0, 1});
        ASSERT_TRUE(opened.has_value());
        EXPECT_FALSE(*opened);
    }
    auto opened = ostrel32::open_debug_log({5, "", 0, 1});
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(*opened);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DebugLog, UnopenableFileIsReported) {
    ost_test::TempDir dir;
    ::testing::internal::CaptureStdout();
    auto opened = ostrel32::open_debug_log({1, (dir.path() / "no_such_dir" / "x.log").string(), 0, 1});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, "Failed to create log file");
    EXPECT_EQ(out.rfind("Failed to open log file: ", 0), 0u) << out;
}

TEST(DebugLog, LineFormatIsRfc3339UtcWithMilliseconds) {
    EXPECT_EQ(ostrel32::format_log_line(0, logging::Level::Info, "x"), "1970-01-01T00:00:00.000Z [INFO] x");
    EXPECT_EQ(ostrel32::format_log_line(1706704496789, logging::Level::Warn, "m"),
              "2024-01-31T12:34:56.789Z [WARN] m");
    EXPECT_EQ(ostrel32::format_log_line(951782400000 + 86399999, logging::Level::Trace, ""),
              "2000-02-29T23:59:59.999Z [TRACE] ");
}

// The installation runs in fresh processes: one logger per process.
OST_SCENARIO(debug_log_install) {
    const std::string file = args.at(0);
    const bool logger_first = args.at(1) == "taken";
    if (logger_first) {
        auto other = ostrel32::open_debug_log({1, file + ".other", 0, 1});
        if (!other || !logging::install(std::move(*other))) return 10;
    }
    auto started = ostrel32::init_logger({2, file, 0, 0});
    if (logger_first) return !started && started.error().message == "Failed to initialize logging" ? 0 : 11;
    if (!started) return 12;
    logging::info("ostrel32", logging::Rp1210{2}, "kept {}", 2);
    logging::info("ostrel32", logging::Rp1210{3}, "dropped {}", 3);
    logging::error("ostbus", "dropped without pair");
    // A second start fails and leaves the first log running.
    auto again = ostrel32::init_logger({2, file + ".second", 0, 0});
    if (again || again.error().message != "Failed to initialize logging") return 13;
    logging::info("ostrel32", logging::Rp1210{1}, "still logging");
    return 0;
}

TEST(DebugLog, InitLoggerInstallsOnceAndStartsWithItsLevel) {
    ost_test::TempDir dir;
    const auto file = dir.path() / "init.log";
    ASSERT_EQ(ost_test::run_scenario("debug_log_install", {file.string(), "free"}).exit_code, 0);
    EXPECT_EQ(messages_in(file),
              (std::vector<std::string>{"INFO Logging started with level 2", "INFO kept 2", "INFO still logging"}));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".second"));

    const auto taken = dir.path() / "taken.log";
    EXPECT_EQ(ost_test::run_scenario("debug_log_install", {taken.string(), "taken"}).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(taken));  // a log that cannot start leaves files alone
}

}  // namespace
