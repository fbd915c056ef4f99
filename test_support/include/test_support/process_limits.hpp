#pragma once
// Limits of the test process itself, for scenarios that run a process out of a resource.

#include <cstdint>
#include <optional>

namespace ost_test {

// Whether a test process can be run out of open files and go on: not on Windows, which has
// no such limit, nor under the undefined-behaviour sanitizer, whose type checks need files
// of their own (a pipe) and take every check made without them for a bad type.
bool can_run_out_of_files();

// Sets how many files this process may have open at once to `count` (at most the hard
// limit) and answers the limit it replaced. None where the system has no such limit or it
// cannot be changed.
std::optional<std::uint64_t> set_open_file_limit(std::uint64_t count);

}  // namespace ost_test
