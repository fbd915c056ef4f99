#pragma once
// The worker threads on which the back end's tasks run: a fixed set of named threads that
// take tasks in the order given. The runner owns its threads; destroying it lets them
// finish every task already given, then joins them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace ostedit {

class TaskRunner {
public:
    // Starts `workers` threads named "<name>-1" and on. A thread that cannot be started
    // is left out; with none at all every spawn fails.
    explicit TaskRunner(std::size_t workers = 4, std::string name = "ostedit-task");
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Queues `task`. A task that fails with an exception is ended there; the failure is
    // written to the log and the worker goes on.
    ost::Status spawn(std::function<void()> task);

    // Waits until no task is queued or running, up to `limit`; false on time-out.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ostedit
