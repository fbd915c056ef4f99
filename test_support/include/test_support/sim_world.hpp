#pragma once
// The simulated driver's world for tests and benchmarks: a fresh one for each test, or
// one of a program's own, apart from the worlds of other programs using the simulated
// driver at the same time (whose frames and resets would land on its channels).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ostbus32/obsim.h"
#include "platform/system.hpp"

namespace ost_test {

// Gives this process a world of its own (unless OSTREL_OBJECT_PREFIX names one already)
// built from `configuration` (the built-in default when null); false, with a message,
// when the simulated driver refuses it.
inline bool open_own_world(const std::string& program, const char* configuration) {
    if (!platform::environment("OSTREL_OBJECT_PREFIX")) {
        platform::set_environment("OSTREL_OBJECT_PREFIX",
                                  "ost-" + program + "-" + std::to_string(platform::current_process_id()) + "-");
    }
    if (obsim_reset(configuration) != 0) {
        std::fprintf(stderr, "simulated driver refused the configuration\n");
        return false;
    }
    return true;
}

// The driver calls of one operation in the simulated driver's call log, oldest first.
inline std::vector<obsim_call> logged_calls(std::int32_t op) {
    std::vector<obsim_call> all(4096);
    const std::int32_t n = obsim_call_log(all.data(), static_cast<std::int32_t>(all.size()));
    std::vector<obsim_call> matching;
    for (std::int32_t i = 0; i < n; ++i) {
        if (all[i].op == op) matching.push_back(all[i]);
    }
    return matching;
}

}  // namespace ost_test
