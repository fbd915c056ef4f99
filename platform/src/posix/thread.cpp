#include <pthread.h>
#include <sched.h>

#include <string>

#include "platform/thread.hpp"

namespace platform {
namespace {
}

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

}  // namespace platform
