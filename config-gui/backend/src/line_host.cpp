/*
 * Runs the application without a window, over a pair of text streams with one JSON object per
 * line. The run loop reads a command, hands it to the application and goes on reading, so answers
 * may come later and in another order; the id ties them to their commands. Events from the host
 * and answers share one locked writer. Setup comes before the first read, and the end of the input
 * ends the run.
 */
#include "ostedit/line_host.hpp"

#include <string>

#include "ostedit/task_runner.hpp"

namespace ostedit {

namespace {

class LineHost : public Host {
public:
    explicit LineHost(std::function<void(const Json&)> write) : write_(std::move(write)) {}

    bool emit(std::string_view name, const Json& payload) override {
        Json message = Json::object();
        message["event"] = name;
        message["payload"] = payload;
        write_(message);
        return true;
    }

    ost::Status spawn(std::function<void()> task) override { return runner_.spawn(std::move(task)); }

private:
    std::function<void(const Json&)> write_;
    TaskRunner runner_;  // last: its workers are joined before the rest goes
};

}  // namespace

void LineFramework::write_line(const Json& message) {
    const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The text is built before the lock is taken, and the line is written and flushed under it, so
    // lines from different threads do not mix. dump escapes line breaks inside strings, which
    // keeps a message on one line.
    std::lock_guard lock(out_mutex_);
    out_ << line << '\n';
    out_.flush();
}

ost::Status LineFramework::run(const Application& application, const AppContext& context) {
    (void)context;  // no window to show
    LineHost host([this](const Json& message) { write_line(message); });
    if (ost::Status ready = application.setup(host); !ready) return ready;

    std::string line;
    while (std::getline(in_, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Json message = Json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
            !message["cmd"].is_string()) {
            Json answer = Json::object();
            // The id is null even if the message had one, and reading goes on.
            answer["id"] = nullptr;
            answer["error"] = "Invalid message: expected {\"id\": ..., \"cmd\": \"<name>\", \"args\": {...}}";
            write_line(answer);
            continue;
        }
        const Json id = message.contains("id") ? message["id"] : Json(nullptr);
        const Json args = message.contains("args") ? message["args"] : Json::object();
        // The id is copied because the answer may come after this turn of the loop.
        application.invoke_handler(message["cmd"].get<std::string>(), args, [this, id](CommandResult result) {
            write_line(answer_message("id", id, std::move(result)));
        });
    }
    return {};
}

}  // namespace ostedit
