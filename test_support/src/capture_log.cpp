/*
 * Records what the logging facade emits so that a test can examine it afterwards. Constructing a
 * capture resets the facade and installs a sink that accepts every record; the sink copies each
 * one into a list it owns jointly with the capture. Queries lock that list's mutex and return
 * copies, so other threads may keep logging meanwhile. Destruction resets the facade again.
 */
#include "test_support/capture_log.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace ost_test {

struct CaptureLog::Lines {
    std::mutex mutex;
    std::vector<LogLine> lines;
};

// The installed logger. The logging facade never frees a logger it had installed (a
// thread may still be writing to it), so the lines are shared with the capture.
class CaptureLog::Sink final : public logging::Logger {
public:
    explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    bool enabled(const logging::Metadata&) const override { return true; }
    void write(const logging::Record& record) override {
        // The strings are copied out of the record before the lock is taken, which keeps the time
        // spent under the mutex short.
        LogLine line{record.meta.level, std::string(record.meta.target), record.meta.rp1210,
                     std::string(record.message)};
        std::lock_guard lock(lines_->mutex);
        lines_->lines.push_back(std::move(line));
    }

private:
    std::shared_ptr<Lines> lines_;
};

CaptureLog::CaptureLog() : lines_(std::make_shared<Lines>()) {
    logging::detail::reset_for_testing();
    logging::install(std::make_unique<Sink>(lines_));
}

CaptureLog::~CaptureLog() { logging::detail::reset_for_testing(); }

std::vector<LogLine> CaptureLog::lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->lines;
}

std::vector<LogLine> CaptureLog::take() {
    std::lock_guard lock(lines_->mutex);
    // Copying out and emptying happen under one lock, so a line logged concurrently lands either
    // in this result or in the next, never in both.
    return std::exchange(lines_->lines, {});
}

bool CaptureLog::contains(logging::Level level, std::string_view target, std::string_view message) const {
    std::lock_guard lock(lines_->mutex);
    // All three fields must match exactly; a message that merely contains the text does not count.
    return std::any_of(lines_->lines.begin(), lines_->lines.end(), [&](const LogLine& line) {
        return line.level == level && line.target == target && line.message == message;
    });
}

std::vector<std::string> CaptureLog::messages(std::string_view target) const {
    std::lock_guard lock(lines_->mutex);
    std::vector<std::string> out;
    for (const LogLine& line : lines_->lines) {
        if (line.target == target) out.push_back(line.message);
    }
    return out;
}

std::vector<std::string> CaptureLog::messages() const {
    std::lock_guard lock(lines_->mutex);
    std::vector<std::string> out;
    out.reserve(lines_->lines.size());
    for (const LogLine& line : lines_->lines) out.push_back(line.message);
    return out;
}

}  // namespace ost_test
