#pragma once
// Bounded waiting for a condition that another thread or process makes true.

#include <chrono>
#include <thread>

namespace ost_test {

// Polls `condition` until it holds or `limit` passes; returns its last value.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace ost_test
