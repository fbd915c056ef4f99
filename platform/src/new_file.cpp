// The parts of new files that every system shares: the in-use error and its retry.

#include "platform/new_file.hpp"

#include <algorithm>
#include <thread>

namespace platform {

namespace {

class InUseCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "platform.files"; }
    std::string message(int) const override {
        return "the file is in use by another program (it may be saving the same file); try again";
    }
};

}  // namespace

std::error_code in_use_error() {
    // Error categories compare by address, so this one static object is what lets
    // retry_while_in_use recognise the error with its != test.
    static const InUseCategory category;
    return std::error_code(1, category);
}

// Runs the attempt at least once, even with a limit of zero, and returns any other outcome,
// success included, at once. The last sleep is cut to the time left, so one more attempt follows
// it: with 100 ms and instant attempts the pauses are 1, 2, 4, 8, 16, 32 and 37 ms.
std::error_code retry_while_in_use(const std::function<std::error_code()>& attempt, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause{1};
    for (;;) {
        const std::error_code outcome = attempt();
        if (outcome != in_use_error()) return outcome;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return outcome;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
        pause = std::min(pause * 2, std::chrono::milliseconds{50});
    }
}

}  // namespace platform
