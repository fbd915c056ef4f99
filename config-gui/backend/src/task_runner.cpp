/*
 * Runs queued tasks on a fixed group of worker threads, which take them in the order they were
 * queued. One mutex guards the queue, the count of running tasks and the stop flag; workers sleep
 * on one condition variable, and callers waiting for idleness on another. Tasks run with the mutex
 * released, so they may queue further ones.
 */
#include "ostedit/task_runner.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace ostedit {

TaskRunner::TaskRunner(std::size_t workers, std::string name) {
    for (std::size_t i = 1; i <= workers; ++i) {
        ost::Result<std::thread> thread = platform::start_thread(fmt::format("{}-{}", name, i), [this] { work(); });
        if (thread) {
            threads_.push_back(std::move(*thread));
        } else {
            // A thread that fails to start is only logged; the runner works with the others, and
            // with none at all spawn refuses each task.
            logging::error("ostedit::task_runner", "Failed to start worker thread: {}", thread.error().message);
        }
    }
}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a worker cannot miss it between testing its condition and
        // falling asleep.
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

ost::Status TaskRunner::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) return ost::fail(-1, "No worker thread to run the task");
        if (stopping_) return ost::fail(-1, "The task runner is shutting down");
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return {};
}

// False when the limit passes with work still queued or running.
bool TaskRunner::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; });
}

void TaskRunner::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The queue is tested, not the flag, so tasks queued before the shutdown still run.
        if (queue_.empty()) return;  // stopping, and nothing left to do
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock that took the task off the queue; otherwise wait_idle could
        // see an empty queue and no running task in between.
        ++running_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            logging::error("ostedit::task_runner", "A task failed: {}", e.what());
        } catch (...) {
            logging::error("ostedit::task_runner", "A task failed");
        }
        task = nullptr;  // its captures go before the runner counts it as done
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace ostedit
