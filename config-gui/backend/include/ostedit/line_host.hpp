#pragma once
// A minimal framework without a window: the page's side is a text stream of one JSON
// message per line. Each input line {"id": <any>, "cmd": "<name>", "args": {...}} runs one
// command; its answer is the line {"id": ..., "result": ...} or {"id": ..., "error":
// "<text>"}. Events are the lines {"event": "<name>", "payload": ...}. The event loop ends
// at the end of the input, once the tasks given so far have finished.

#include <istream>
#include <mutex>
#include <ostream>

#include "ostedit/application.hpp"

namespace ostedit {

class LineFramework : public Framework {
public:
    LineFramework(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

    ost::Status run(const Application& application, const AppContext& context) override;

private:
    void write_line(const Json& message);

    std::istream& in_;
    std::ostream& out_;
    std::mutex out_mutex_;
};

}  // namespace ostedit
