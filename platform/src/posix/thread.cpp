#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <system_error>

#include "platform/thread.hpp"

namespace platform {

void set_current_thread_name(std::string_view name) {
    detail::remember_thread_name(name);
    // Linux thread names hold 15 characters plus the terminator.
    const std::string short_name(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

bool raise_current_thread_priority() {
    // Ordinary users may not raise a thread's priority on Linux; the attempt is harmless.
    sched_param param{};
    param.sched_priority = 0;
    return ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param) == 0;
}

namespace {

// What the new thread runs: its name and body, owned by the thread once it started.
struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* run_thread_start(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

// Releases a thread attribute object on every path.
class ThreadAttributes {
public:
    ThreadAttributes() : ok_(::pthread_attr_init(&attributes_) == 0) {}
    ~ThreadAttributes() {
        if (ok_) ::pthread_attr_destroy(&attributes_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    bool ok() const { return ok_; }
    pthread_attr_t* get() { return &attributes_; }

private:
    pthread_attr_t attributes_{};
    bool ok_;
};

}  // namespace

ost::Result<Thread> start_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
    ThreadAttributes attributes;
    if (!attributes.ok()) return ost::fail(-1, "failed to start thread: no thread attributes");
    if (int rc = ::pthread_attr_setstacksize(attributes.get(), std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
        rc != 0) {
        return ost::fail(rc, "failed to start thread: " + std::generic_category().message(rc));
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    auto native = std::make_unique<pthread_t>();
    if (int rc = ::pthread_create(native.get(), attributes.get(), run_thread_start, start.get()); rc != 0) {
        return ost::fail(rc, "failed to start thread: " + std::generic_category().message(rc));
    }
    start.release();  // the thread owns it now
    return Thread(native.release());
}

void Thread::join() {
    if (native_ == nullptr) return;
    std::unique_ptr<pthread_t> native(static_cast<pthread_t*>(native_));
    native_ = nullptr;
    ::pthread_join(*native, nullptr);
}

}  // namespace platform
