#pragma once
// What the back end needs of the window framework that hosts the page: sending events to
// the page and running tasks on worker threads. The page's commands come the other way,
// through Backend::invoke.

#include <functional>
#include <string_view>

#include "ostedit/records.hpp"
#include "platform/result.hpp"

namespace ostedit {

// The answer of a command: its JSON result, or the error text the page shows.
using CommandResult = ost::Result<Json>;
// Receives the answer of one command, once; on the calling thread or on a worker.
using Reply = std::function<void(CommandResult)>;

// The page's answer to one request: `key` names the request's id, then its result or
// its error text.
inline Json answer_message(const char* key, const Json& id, CommandResult result) {
    Json answer = Json::object();
    answer[key] = id;
    if (result) {
        answer["result"] = std::move(*result);
    } else {
        answer["error"] = result.error().message;
    }
    return answer;
}

class Host {
public:
    virtual ~Host() = default;

    // Sends the event `name` with `payload` to every listener of the page; false when it
    // could not be sent. May be called from any thread.
    virtual bool emit(std::string_view name, const Json& payload) = 0;

    // Runs `task` on one of the framework's worker threads.
    virtual ost::Status spawn(std::function<void()> task) = 0;
};

}  // namespace ostedit
