/*
 * Starts the process's debug log from its settings and turns each record into one UTC-stamped line
 * of text. init_logger opens the log through open_debug_log, which may first shorten an appended
 * file, and then hands the result to the logging facade. From there a record passes the
 * debug-level filter, which owns the file logger behind it, and the file logger formats the line
 * and writes it under its mutex. The check for an already installed logger has to come before the
 * file is opened, because opening can cut or empty it.
 */
#include "process/logger.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace ostrel32 {
namespace {

constexpr std::string_view log_target = "ostrel32::logger";
constexpr std::size_t copy_chunk = 64 * 1024;

std::filesystem::path utf8_path(const std::string& text) {
    // The char8_t string makes the path constructor read the bytes as UTF-8; from a plain
    // std::string, Windows would use the process's code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Binary mode keeps a line feed one byte on Windows too, so the file holds exactly the bytes
// written. The handle is null on failure, and unique_ptr then never calls the closer.
FileHandle open_file(const std::filesystem::path& path, bool append) {
#ifdef _WIN32
    return FileHandle(_wfopen(path.c_str(), append ? L"ab" : L"wb"));
#else
    return FileHandle(std::fopen(path.c_str(), append ? "ab" : "wb"));
#endif
}

// Writes whole lines to the log file and, optionally, standard output.
class FileLogger : public logging::Logger {
public:
    FileLogger(FileHandle file, logging::Level max_level, bool to_stdout)
        : file_(std::move(file)), max_level_(max_level), to_stdout_(to_stdout) {}

    bool enabled(const logging::Metadata& meta) const override { return meta.level <= max_level_; }

    // The line is built before the lock is taken, so threads wait only for the output. One lock
    // covers both file and standard output, which keeps lines whole and in the same order in both;
    // the flush hands each line to the system at once.
    void write(const logging::Record& record) override {
        std::string line = format_log_line(platform::wall_clock_ms(), record.meta.level, record.message);
        line.push_back('\n');
        std::lock_guard guard(mutex_);
        std::fwrite(line.data(), 1, line.size(), file_.get());
        std::fflush(file_.get());
        if (to_stdout_) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }

    void flush() override {
        std::lock_guard guard(mutex_);
        std::fflush(file_.get());
    }

private:
    std::mutex mutex_;
    FileHandle file_;
    logging::Level max_level_;
    bool to_stdout_;
};

// The installed logger: the debug-level filter in front of the file logger.
class DebugLogFilter : public logging::Logger {
public:
    DebugLogFilter(std::unique_ptr<logging::Logger> inner, std::int32_t debug_level)
        : inner_(std::move(inner)), debug_level_(debug_level) {}

    // Filtering here already keeps messages of filtered records from being built.
    bool enabled(const logging::Metadata& meta) const override {
        return debug_level_passes(debug_level_, meta.rp1210) && inner_->enabled(meta);
    }
    void write(const logging::Record& record) override {
        // Repeats the level check for a caller that writes without asking enabled() first.
        if (debug_level_passes(debug_level_, record.meta.rp1210)) inner_->write(record);
    }
    void flush() override { inner_->flush(); }

private:
    std::unique_ptr<logging::Logger> inner_;
    std::int32_t debug_level_;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0
    // becomes 719468, which gives era 4, year of era 369, day of year 306 and month index 10:
    // 1970-01-01.
    days += 719468;
    // Division truncates toward zero, so negative days are shifted first to round down: -1 gives
    // era -1, not 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end a year that began in March, so they belong to the next calendar
    // year.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

bool debug_level_passes(std::int32_t debug_level, std::optional<std::uint32_t> rp1210) {
    // Both sides are widened because comparing signed with unsigned 32-bit values would turn a
    // debug level of -1 into 4294967295, which passes everything.
    if (rp1210) return static_cast<std::int64_t>(debug_level) >= static_cast<std::int64_t>(*rp1210);
    return debug_level >= debug_level_everything;
}

std::string format_log_line(std::int64_t wall_clock_ms, logging::Level level, std::string_view message) {
    const std::int64_t ms_per_day = 86'400'000;
    std::int64_t days = wall_clock_ms / ms_per_day;
    std::int64_t in_day = wall_clock_ms % ms_per_day;
    // Times before 1970 leave a negative remainder; borrowing a day turns -1 ms into 23:59:59.999
    // on 1969-12-31.
    if (in_day < 0) {
        in_day += ms_per_day;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    const auto seconds = in_day / 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z [{}] {}", year, month, day, seconds / 3600,
                       seconds / 60 % 60, seconds % 60, in_day % 1000, logging::level_name(level), message);
}

ost::Status cut_to_newest(const std::filesystem::path& file, std::uint64_t limit) {
    std::error_code error;
    const std::uint64_t length = std::filesystem::file_size(file, error);
    if (error) return ost::fail(-1, error.message());
    if (length <= limit) return {};

    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    if (!stream) return ost::fail(-1, "cannot open the file");
    std::vector<char> chunk(copy_chunk);

    // The kept part starts behind the first line feed at or after the cut, if there is one.
    std::uint64_t cut = length - limit;
    stream.seekg(static_cast<std::streamoff>(cut));
    for (std::uint64_t at = cut; at < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - at));
        if (!stream.read(chunk.data(), static_cast<std::streamsize>(want))) return ost::fail(-1, "read failed");
        const auto* found = static_cast<const char*>(std::memchr(chunk.data(), '\n', want));
        if (found != nullptr) {
            cut = at + static_cast<std::uint64_t>(found - chunk.data()) + 1;
            break;
        }
        // If no line feed turns up, `cut` keeps its first value and exactly `limit` bytes stay,
        // beginning mid-line.
        at += want;
    }

    // Move the kept bytes to the front, front to back (the target always lies before the source).
    const std::uint64_t kept = length - cut;
    // With 10000 bytes, a limit of 4096 and a line feed at 5950, `cut` is 5951 and 4049 bytes
    // move. Since `cut` is at least 1, a write ends before the next unread byte. The seeks are
    // also what a file stream needs between reading and writing.
    for (std::uint64_t done = 0; done < kept;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kept - done));
        stream.seekg(static_cast<std::streamoff>(cut + done));
        if (!stream.read(chunk.data(), static_cast<std::streamsize>(want))) return ost::fail(-1, "read failed");
        stream.seekp(static_cast<std::streamoff>(done));
        if (!stream.write(chunk.data(), static_cast<std::streamsize>(want))) return ost::fail(-1, "write failed");
        done += want;
    }
    // Closing writes out what is still buffered, so a late write error shows here, before the file
    // is shortened.
    stream.close();
    if (stream.fail()) return ost::fail(-1, "write failed");
    std::filesystem::resize_file(file, kept, error);
    if (error) return ost::fail(-1, error.message());
    return {};
}

ost::Result<std::unique_ptr<logging::Logger>> open_debug_log(const DebugLogSettings& settings) {
    if (settings.debug_file.empty() || settings.debug_level < 1) return std::unique_ptr<logging::Logger>();
    const auto path = utf8_path(settings.debug_file);
    const bool append = settings.debug_mode == debug_mode_append;
    if (append && settings.debug_file_size > 0) {
        // A file that cannot be cut is appended to as it is.
        (void)cut_to_newest(path, std::uint64_t{settings.debug_file_size} * 1024u);
    }
    // A new log (any mode but append) starts from an empty file, so no old text is left
    // behind the new lines.
    errno = 0;
    FileHandle file = open_file(path, append);
    if (!file) {
        const int code = errno;
        const std::string reason = code != 0 ? std::generic_category().message(code) : "unknown error";
        std::fputs(fmt::format("Failed to open log file: {}\n", reason).c_str(), stdout);
        std::fflush(stdout);
        return ost::fail(-1, "Failed to create log file");
    }
    // Below this level, records without an RP1210 level are filtered out and nothing goes to
    // standard output.
    const bool everything = settings.debug_level >= debug_level_everything;
    auto inner = std::make_unique<FileLogger>(std::move(file), everything ? logging::Level::Debug : logging::Level::Info,
                                              everything);
    return std::unique_ptr<logging::Logger>(std::make_unique<DebugLogFilter>(std::move(inner), settings.debug_level));
}

ost::Status init_logger(const DebugLogSettings& settings) {
    const auto already_installed = [] {
        std::fputs("Failed to initialize logging.\n", stdout);
        std::fflush(stdout);
        return ost::fail(-1, "Failed to initialize logging");
    };
    const bool wanted = !settings.debug_file.empty() && settings.debug_level >= 1;
    // Checked before the file is touched: a log that cannot start must not cut or empty
    // a file that another logger may be writing.
    if (wanted && logging::installed()) return already_installed();
    auto opened = open_debug_log(settings);
    if (!opened) return ost::fail(std::move(opened).error());
    // A null logger means no log is wanted, which counts as success.
    if (!*opened) return {};
    // Installing can still fail if another logger got in after the check above.
    if (!logging::install(std::move(*opened))) return already_installed();
    logging::info(log_target, logging::Rp1210{1}, "Logging started with level {}", settings.debug_level);
    return {};
}

}  // namespace ostrel32
