#pragma once
// How a library is found for LibrarySearch::ProgramAndSystem, apart from the system call
// that loads it, so that the way round a system without the search flags can be tried
// with a loader that refuses them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/system.hpp"

namespace platform::win32 {

// What one LoadLibraryExW call gave: the module, or null and the system's error.
struct LoadAttempt {
    void* module = nullptr;
    std::uint32_t error = 0;
};

// Loads `path` with the given LoadLibraryExW flags.
using LibraryLoader = std::function<LoadAttempt(const std::filesystem::path& path, std::uint32_t flags)>;

// Loads `path` the way `search` asks, through `loader`. For ProgramAndSystem the search is
// limited to the program's directory and the system directory by the LOAD_LIBRARY_SEARCH_
// flags; a system that refuses those flags (ERROR_INVALID_PARAMETER: Windows 7 without its
// library-loading update) gets the same two places as full paths instead, the program's
// directory first, so the current directory is never searched there either. `directories`
// are those two places in that order.
LoadAttempt load_library(const std::filesystem::path& path, LibrarySearch search, const LibraryLoader& loader,
                         const std::vector<std::filesystem::path>& directories);

}  // namespace platform::win32
