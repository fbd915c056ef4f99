#pragma once
// The library's debug log: a text file (and, at the highest setting, standard output) that
// receives the records of the whole library through the process-wide logging facade.
//
// Records of the RP1210 exports carry their RP1210 debug level as the key `rp1210`; the
// configured debug level decides which of them are written. Records without the key are
// written only from debug level 1000 on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/log.hpp"
#include "platform/result.hpp"

namespace ostrel32 {

// The debug settings of the vendor INI file.
struct DebugLogSettings {
    std::int32_t debug_level = 0;       // 0 or less: no log; 1000 and more: everything
    std::string debug_file;             // UTF-8 path; empty: no log
    std::uint32_t debug_file_size = 0;  // kilobytes kept when an appended log starts; 0: no limit
    std::uint32_t debug_mode = 0;       // 1: append; anything else: start a new file
};

inline constexpr std::int32_t debug_level_everything = 1000;
inline constexpr std::uint32_t debug_mode_append = 1;

// Whether a record with the given `rp1210` value passes the configured debug level.
bool debug_level_passes(std::int32_t debug_level, std::optional<std::uint32_t> rp1210);

// Shortens `file` to its newest `limit` bytes, starting behind the first line feed at or
// after the cut (when the kept tail has one). A file not longer than `limit` is left alone.
// Works in pieces, never holding the file in memory.
ost::Status cut_to_newest(const std::filesystem::path& file, std::uint64_t limit);

// Opens the debug log described by `settings`: cuts an appended file to its size limit, opens
// the file (in append mode at its end, otherwise emptied) and builds the filtering logger.
// Null when no log is wanted. Failure: "Failed to create log file".
ost::Result<std::unique_ptr<logging::Logger>> open_debug_log(const DebugLogSettings& settings);

// Starts the process's debug log and installs it on the logging facade. Success also when no
// log is wanted. Failures, printed on standard output first: "Failed to create log file",
// "Failed to initialize logging" (another logger is installed already).
ost::Status init_logger(const DebugLogSettings& settings);

// One log line without its line feed: "<RFC 3339 UTC time with milliseconds> [<LEVEL>] <message>".
std::string format_log_line(std::int64_t wall_clock_ms, logging::Level level, std::string_view message);

}  // namespace ostrel32
