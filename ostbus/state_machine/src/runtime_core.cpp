#include "ostbus/state_machine/runtime_core.hpp"

#include <array>
#include <limits>

#include "platform/thread.hpp"

namespace ostbus {

Instant add_saturating(Instant from, std::chrono::nanoseconds after) {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep base = from.time_since_epoch().count();
    const Rep step = after.count();
    if (step > 0 && base > std::numeric_limits<Rep>::max() - step) return Instant::max();
    if (step < 0 && base < std::numeric_limits<Rep>::min() - step) return Instant::min();
    return from + after;
}

std::int64_t timer_due_time(std::chrono::nanoseconds remaining) {
    const std::int64_t ns = remaining.count();
    if (ns <= 0) return 0;
    return ns / 100 + (ns % 100 != 0 ? 1 : 0);
}

ost::Result<std::shared_ptr<ThreadControl>> ThreadControl::create() {
    ost::Result<platform::Event> wake = platform::Event::create();
    if (!wake) {
        return ost::fail(wake.error().code,
                         "ThreadControl: failed to create wakeup event: " + wake.error().message);
    }
    ost::Result<platform::WaitableTimer> timer = platform::WaitableTimer::create();
    if (!timer) {
        return ost::fail(timer.error().code,
                         "ThreadControl: failed to create waitable timer: " + timer.error().message);
    }
    try {
        return std::make_shared<ThreadControl>(PrivateTag{}, std::move(*wake), std::move(*timer));
    } catch (const std::bad_alloc&) {
        return ost::fail(-1, "ThreadControl: out of memory");
    }
}

ThreadControl::ThreadControl(PrivateTag, platform::Event wake, platform::WaitableTimer timer)
    : wake_(std::move(wake)), timer_(std::move(timer)) {}

ThreadControl::~ThreadControl() {
    // Only reached when nothing else refers to the block, so a thread left in the slot
    // has ended or is ending on its own (it may be the one running this destructor).
    if (run_) run_->stop.store(true);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void ThreadControl::schedule(std::optional<std::chrono::nanoseconds> after) {
    if (after) {
        set_deadline(add_saturating(MonotonicClock::now(), *after));
    } else {
        set_deadline(std::nullopt);
    }
}

void ThreadControl::set_deadline(std::optional<Instant> deadline) {
    {
        std::lock_guard lock(deadline_mutex_);
        deadline_ = deadline;
    }
    wake_.set();  // a failure leaves the thread on its old timer; nothing better to do
}

std::optional<Instant> ThreadControl::deadline() const {
    std::lock_guard lock(deadline_mutex_);
    return deadline_;
}

void ThreadControl::stop() {
    std::thread thread;
    {
        std::lock_guard lock(slot_mutex_);
        if (run_) run_->stop.store(true);
        wake_.set();
        thread = std::move(thread_);
        run_.reset();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // ends by itself once the current dispatch is over
    } else {
        thread.join();
    }
}

bool ThreadControl::start(std::string name, std::function<void()> on_timer) {
    std::lock_guard lock(slot_mutex_);
    if (thread_.joinable()) {
        if (!run_->finished.load()) return false;
        thread_.join();
    }
    try {
        auto run = std::make_shared<Run>();
        auto body = [self = shared_from_this(), run, on_timer = std::move(on_timer)]() mutable {
            self->run_loop(*run, on_timer);
            // Release the machine and the control block here, on this thread, before the
            // slot may take a new thread.
            on_timer = nullptr;
            self.reset();
            run->finished.store(true);
        };
        ost::Result<std::thread> thread =
            platform::start_thread(std::move(name), std::move(body), platform::ThreadPriority::Highest);
        if (!thread) return false;
        thread_ = std::move(*thread);
        run_ = std::move(run);
        return true;
    } catch (const std::exception&) {
        return false;  // out of memory: no thread, as when the system refuses one
    }
}

bool ThreadControl::take_passed_deadline() {
    std::lock_guard lock(deadline_mutex_);
    if (!deadline_ || *deadline_ > MonotonicClock::now()) return false;
    deadline_.reset();
    return true;
}

void ThreadControl::run_loop(const Run& run, const std::function<void()>& on_timer) {
    const std::array<platform::NativeHandle, 2> handles{wake_.handle(), timer_.handle()};
    while (!run.stop.load()) {
        const std::optional<Instant> deadline = this->deadline();
        if (!deadline) {
            timer_.cancel();
            platform::wait_one(wake_.handle());
            continue;
        }
        timer_.set_relative(timer_due_time(*deadline - MonotonicClock::now()));
        const platform::WaitResult woke = platform::wait_any(handles);
        if (!woke.signalled() || woke.index != 1) continue;  // woken: read the deadline again
        if (run.stop.load()) break;
        // A timer that fired is no proof that the deadline has passed: a signal can
        // outlive a cancel or a re-arm. Dispatch only for a deadline that has passed;
        // otherwise the next pass arms the timer for the deadline in force.
        if (!take_passed_deadline()) continue;
        on_timer();
    }
}

ost::Result<ReaderWaitHandle> create_wait_handle(platform::NativeHandle receive_event) {
    ost::Result<platform::WaitableTimer> timer = platform::WaitableTimer::create();
    if (!timer) return ost::fail(-30, "failed to create waitable timer: " + timer.error().message);
    return ReaderWaitHandle{receive_event, std::move(*timer)};
}

}  // namespace ostbus
