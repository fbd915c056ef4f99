#include "ostbus/state_machine/fsm.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/log.hpp"

namespace ostbus::detail {

namespace {
// One list per thread, created on its first dispatch and freed when the thread ends.
std::vector<const void*>& dispatch_stack() {
    thread_local std::vector<const void*> stack;
    return stack;
}
}  // namespace

bool dispatch_in_progress(const void* machine) {
    const std::vector<const void*>& stack = dispatch_stack();
    return std::find(stack.begin(), stack.end(), machine) != stack.end();
}

void push_dispatch(const void* machine) { dispatch_stack().push_back(machine); }

void pop_dispatch() { dispatch_stack().pop_back(); }

void fatal_nested_dispatch(const std::string& machine_name) {
    logging::error("ostbus::state_machine", "machine \"{}\" dispatched from inside its own dispatch",
                   machine_name);
    logging::error("ostbus::state_machine", "{}", nested_dispatch_message);
    logging::flush();
    std::fprintf(stderr, "%s\n", nested_dispatch_message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ostbus::detail
