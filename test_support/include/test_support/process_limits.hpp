#pragma once
// Limits of the test process itself, for scenarios that run a process out of a resource.

#include <cstdint>

namespace ost_test {

// Whether the system limits how many files a process may have open (not Windows).
bool has_open_file_limit();

// Lowers how many files this process may have open at once to `count`. False where the
// system has no such limit (Windows) or it cannot be lowered.
bool limit_open_files(std::uint64_t count);

}  // namespace ost_test
