/*
 * Records written through the installed logger land in one list that the logger and this object
 * share, and tests read that list back as a copy. Both the write and the read take the list's
 * mutex, so records may arrive from other threads while a test is looking.
 */
#pragma once
// A logger that keeps every record, installed for the lifetime of the object.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace ostbus::testing {

struct LogLine {
    logging::Level level;
    std::string target;
    std::string message;
};

class CaptureLog {
public:
    CaptureLog() : lines_(std::make_shared<Lines>()) {
        logging::detail::reset_for_testing();
        logging::install(std::make_unique<Sink>(lines_));
    }
    ~CaptureLog() { logging::detail::reset_for_testing(); }

    // Returns a copy made under the lock, so callers can iterate without holding it.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->lines;
    }
    // All three fields must be equal; part of a message does not match.
    bool contains(logging::Level level, const std::string& target, const std::string& message) const {
        for (const LogLine& line : lines()) {
            if (line.level == level && line.target == target && line.message == message) return true;
        }
        return false;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<LogLine> lines;
    };
    class Sink : public logging::Logger {
    public:
        explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
        bool enabled(const logging::Metadata&) const override { return true; }
        void write(const logging::Record& record) override {
            std::lock_guard lock(lines_->mutex);
            // Copies target and message into strings the list owns, so a line does not depend on
            // the record's lifetime.
            lines_->lines.push_back({record.meta.level, std::string(record.meta.target), std::string(record.message)});
        }

    private:
        std::shared_ptr<Lines> lines_;
    };
    std::shared_ptr<Lines> lines_;
};

}  // namespace ostbus::testing
