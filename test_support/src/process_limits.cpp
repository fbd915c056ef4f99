/*
 * Lowers or restores the process's limit on open files, and tells tests whether exhausting it is
 * feasible in this build.
 */
#include "test_support/process_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace ost_test {

bool can_run_out_of_files() {
#if defined(_WIN32) || defined(OST_UNDEFINED_SANITIZER)
    return false;
#else
    return true;
#endif
}

std::optional<std::uint64_t> set_open_file_limit(std::uint64_t count) {
#ifdef _WIN32
    (void)count;
    return std::nullopt;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    // Only the soft limit changes, so passing this value back later restores it.
    const std::uint64_t replaced = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(count);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return replaced;
#endif
}

}  // namespace ost_test
