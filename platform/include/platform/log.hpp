#pragma once
// The process-wide logging facade. Records carry a target (the path of the module that
// writes them, such as "ostbus::can_handle"), a level, a message that is formatted only
// when some logger wants the record, and optionally the key-value pair `rp1210` with the
// RP1210 debug level of the record. One logger can be installed per process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// What a logger knows of a record before its message is built.
struct Metadata {
    Level level;
    std::string_view target;
    std::optional<std::uint32_t> rp1210;
};

struct Record {
    Metadata meta;
    std::string_view message;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(const Metadata& meta) const = 0;
    virtual void write(const Record& record) = 0;
    virtual void flush() {}
};

// Installs the process-wide logger. Returns false (and drops `logger`) when one is
// installed already: the second installation fails.
bool install(std::unique_ptr<Logger> logger);
bool installed();
// Flushes the installed logger, if any.
void flush();

// The value of the `rp1210` key of a record.
struct Rp1210 {
    std::uint32_t level;
};

namespace detail {
Logger* current();
void emit(Logger& logger, const Metadata& meta, fmt::string_view format, fmt::format_args args);
// Test hook: removes the installed logger so the next install succeeds again.
void reset_for_testing();
}  // namespace detail

template <typename... Args>
void log(Level level, std::string_view target, std::optional<std::uint32_t> rp1210,
         fmt::format_string<Args...> format, Args&&... args) {
    Logger* logger = detail::current();
    if (logger == nullptr) return;
    const Metadata meta{level, target, rp1210};
    if (!logger->enabled(meta)) return;
    detail::emit(*logger, meta, format, fmt::make_format_args(args...));
}

#define OST_LOG_LEVEL_FUNCTIONS(name, level_value)                                              \
    template <typename... Args>                                                                 \
    void name(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {   \
        log(level_value, target, std::nullopt, format, std::forward<Args>(args)...);           \
    }                                                                                           \
    template <typename... Args>                                                                 \
    void name(std::string_view target, Rp1210 rp, fmt::format_string<Args...> format,          \
              Args&&... args) {                                                                 \
        log(level_value, target, rp.level, format, std::forward<Args>(args)...);               \
    }

OST_LOG_LEVEL_FUNCTIONS(error, Level::Error)
OST_LOG_LEVEL_FUNCTIONS(warn, Level::Warn)
OST_LOG_LEVEL_FUNCTIONS(info, Level::Info)
OST_LOG_LEVEL_FUNCTIONS(debug, Level::Debug)
OST_LOG_LEVEL_FUNCTIONS(trace, Level::Trace)

#undef OST_LOG_LEVEL_FUNCTIONS

// Upper-case two-digit hex bytes separated by blanks ("0A FF 01"), as payloads are logged.
std::string hex_bytes(const void* data, std::size_t size);

}  // namespace logging
