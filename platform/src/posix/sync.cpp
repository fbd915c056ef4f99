// Events are eventfds and timers timerfds. A wait polls the descriptors and then reads
// the one that is ready, which consumes its signal (auto-reset); when another waiter
// consumed it first, the wait goes on.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/clock.hpp"
#include "platform/sync.hpp"

namespace platform {

ost::Result<Event> Event::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return ost::fail(static_cast<std::int32_t>(errno), "eventfd failed: " + error_text(errno));
    Event event;
    event.handle_.reset(fd);
    return event;
}

bool Event::set() {
    const std::uint64_t one = 1;
    return ::write(handle_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

ost::Result<WaitableTimer> WaitableTimer::create() {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return ost::fail(static_cast<std::int32_t>(errno), "timerfd_create failed: " + error_text(errno));
    WaitableTimer timer;
    timer.handle_.reset(fd);
    return timer;
}

namespace {

void drain(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

}  // namespace

bool WaitableTimer::set_relative(std::int64_t due_100ns) {
    if (due_100ns < 0) due_100ns = 0;
    // An all-zero value disarms a timerfd, so "now" is one nanosecond from now.
    const std::int64_t ns = due_100ns == 0 ? 1 : due_100ns * 100;
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Re-arming drops an expiry that nobody consumed yet, as SetWaitableTimer does.
    drain(handle_.get());
    return ::timerfd_settime(handle_.get(), 0, &spec, nullptr) == 0;
}

bool WaitableTimer::cancel() {
    itimerspec spec{};
    const bool ok = ::timerfd_settime(handle_.get(), 0, &spec, nullptr) == 0;
    drain(handle_.get());
    return ok;
}

WaitResult wait_any(std::span<const NativeHandle> handles, std::optional<std::chrono::nanoseconds> limit) {
    std::vector<pollfd> fds(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) fds[i] = pollfd{handles[i], POLLIN, 0};
    const auto start = monotonic_now();
    for (;;) {
        int timeout_ms = -1;
        if (limit) {
            const auto left = *limit - (monotonic_now() - start);
            if (left <= std::chrono::nanoseconds::zero()) {
                timeout_ms = 0;
            } else {
                // Round up, so the wait never ends before its limit.
                timeout_ms = static_cast<int>(std::min<std::int64_t>(
                    (left.count() + 999'999) / 1'000'000, 0x7FFFFFFF));
            }
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {WaitResult::Kind::Failed};
        }
        if (ready == 0) {
            if (limit && monotonic_now() - start >= *limit) return {WaitResult::Kind::Timeout};
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLERR | POLLNVAL)) return {WaitResult::Kind::Failed, i};
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            // Consume the signal; eventfd, timerfd and pipes all give 8 bytes or fewer.
            std::uint64_t value = 0;
            const ssize_t got = ::read(fds[i].fd, &value, sizeof value);
            if (got > 0) return {WaitResult::Kind::Signalled, i};
            if (got == 0) return {WaitResult::Kind::Signalled, i};  // a pipe's writer went away
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {WaitResult::Kind::Failed, i};
            // Another waiter took this signal first; look again.
        }
        for (auto& fd : fds) fd.revents = 0;
    }
}

}  // namespace platform
