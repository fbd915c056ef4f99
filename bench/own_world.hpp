#pragma once
// The simulated world a benchmark runs in: one of its own, apart from those of other
// programs using the simulated driver at the same time, whose frames and resets would
// land on its clients.

#include <cstdio>
#include <string>

#include "ostbus32/obsim.h"
#include "platform/system.hpp"

namespace bench {

// Gives this process a world of its own (unless OSTREL_OBJECT_PREFIX names one
// already) built from `configuration`; false, with a message, when the simulated driver
// refuses it.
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

}  // namespace bench
