/*
 * Keeps a per-thread stack of running dispatches, which StateMachine::dispatch checks before
 * locking, because relocking a mutex its thread already holds is undefined.
 */
#include "ostbus/state_machine/fsm.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/log.hpp"

namespace ostbus::detail {

namespace {
thread_local DispatchFrame* t_innermost = nullptr;
}  // namespace

bool dispatch_in_progress(const void* machine) {
    // Searches outer frames too: when A dispatches B and B dispatches A, the innermost frame is
    // B's.
    for (const DispatchFrame* frame = t_innermost; frame != nullptr; frame = frame->outer) {
        if (frame->machine == machine) return true;
    }
    return false;
}

void push_dispatch(DispatchFrame& frame) {
    frame.outer = t_innermost;
    t_innermost = &frame;
}

// Frames must be popped in reverse push order, on the thread that pushed them.
void pop_dispatch(DispatchFrame& frame) { t_innermost = frame.outer; }

void fatal_nested_dispatch(const std::string& machine_name) {
    logging::error("ostbus::state_machine", "machine \"{}\" dispatched from inside its own dispatch",
                   machine_name);
    logging::error("ostbus::state_machine", "{}", nested_dispatch_message);
    // abort runs no exit handlers, so pending output is flushed first.
    logging::flush();
    std::fprintf(stderr, "%s\n", nested_dispatch_message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ostbus::detail
