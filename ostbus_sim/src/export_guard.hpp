#pragma once
// What every exported function of the simulation shares: this process's Simulator, and
// a guard that turns an exception into a driver status, so nothing is thrown across the
// library boundary.

#include <memory>
#include <new>

#include "ostbus32/ostbus32.h"
#include "simulator.hpp"

namespace ostbus_sim {

template <typename F>
obStatus guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return obERR_NOMEM;
    } catch (...) {
        return obERR_INTERNAL;
    }
}

// This process's Simulator, held for the call.
inline std::shared_ptr<Simulator> sim() { return Simulator::current(); }

}  // namespace ostbus_sim
