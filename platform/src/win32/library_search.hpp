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
// Whether something is at `path`, so that a load that failed there was not a missing file.
using FilePresence = std::function<bool(const std::filesystem::path& path)>;

// The system's own: LoadLibraryExW, and the file's attributes.
LoadAttempt system_load(const std::filesystem::path& path, std::uint32_t flags);
bool file_present(const std::filesystem::path& path);

// Loads `path` the way `search` asks, through `loader`. For ProgramAndSystem only the
// program's directory and the system directory are searched, never the current directory:
// - a full path (with its drive) is loaded as it is;
// - a bare file name goes to the system with the LOAD_LIBRARY_SEARCH_ flags, which limit
//   the search to those two places; a system that refuses the flags (ERROR_INVALID_PARAMETER:
//   Windows 7 without its library-loading update) gets the two places as full paths instead;
// - a relative path with a folder part is taken from each of the two places, as full paths;
// - a path that names a drive or the root but is not full is refused (ERROR_INVALID_PARAMETER).
// Looking through the two places, the program's directory first, a load that fails moves on
// only when the file is not there: a file that is there but cannot be loaded (one of its own
// libraries is missing, say) ends the search with its error. `directories` are the two
// places in that order.
LoadAttempt load_library(const std::filesystem::path& path, LibrarySearch search, const LibraryLoader& loader,
                         const FilePresence& present, const std::vector<std::filesystem::path>& directories);

}  // namespace platform::win32
