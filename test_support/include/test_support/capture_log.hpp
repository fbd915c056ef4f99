#pragma once
// A logger that keeps every record while the object lives. It takes the place of any
// logger the process had (a test owns the process's logging) and is removed again when
// the object goes away. Records may come from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace ost_test {

struct LogLine {
    logging::Level level;
    std::string target;
    std::optional<std::uint32_t> rp1210;
    std::string message;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

class CaptureLog {
public:
    CaptureLog();
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;

    // Every record kept so far, oldest first.
    std::vector<LogLine> lines() const;
    // The records kept since the last take, which are removed from the capture.
    std::vector<LogLine> take();
    bool contains(logging::Level level, std::string_view target, std::string_view message) const;
    // The messages of one target, or of every target, oldest first.
    std::vector<std::string> messages(std::string_view target) const;
    std::vector<std::string> messages() const;

private:
    struct Lines;
    class Sink;
    std::shared_ptr<Lines> lines_;
};

}  // namespace ost_test
