#include "test_support/process_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace ost_test {

bool has_open_file_limit() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

bool limit_open_files(std::uint64_t count) {
#ifdef _WIN32
    (void)count;
    return false;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(count);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
#endif
}

}  // namespace ost_test
