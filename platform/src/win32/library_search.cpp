#include "library_search.hpp"

#include <windows.h>

namespace platform::win32 {

LoadAttempt load_library(const std::filesystem::path& path, LibrarySearch search, const LibraryLoader& loader,
                         const std::vector<std::filesystem::path>& directories) {
    if (search != LibrarySearch::ProgramAndSystem) return loader(path, 0);
    const LoadAttempt limited = loader(path, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (limited.module != nullptr || limited.error != ERROR_INVALID_PARAMETER) return limited;

    // The flags are refused: without them a full path is loaded as it is.
    if (path.has_parent_path()) return loader(path, 0);
    LoadAttempt first_failure;
    for (const std::filesystem::path& directory : directories) {
        if (directory.empty()) continue;
        const LoadAttempt attempt = loader(directory / path, 0);
        if (attempt.module != nullptr) return attempt;
        // Not there: the next place. A file that is there but cannot be loaded ends the
        // search as it would with the flags, and its error is the one reported.
        if (attempt.error != ERROR_MOD_NOT_FOUND) return attempt;
        if (first_failure.error == 0) first_failure = attempt;
    }
    if (first_failure.error == 0) first_failure.error = ERROR_MOD_NOT_FOUND;
    return first_failure;
}

}  // namespace platform::win32
