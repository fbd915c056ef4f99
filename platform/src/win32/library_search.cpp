#include "library_search.hpp"

#include <windows.h>

namespace platform::win32 {

namespace {

constexpr std::uint32_t search_flags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// Loads a full path. The search flags then limit where the library's own libraries are
// looked for; a system that refuses them loads without, and `flags_refused` remembers it.
LoadAttempt load_full_path(const std::filesystem::path& path, const LibraryLoader& loader, bool& flags_refused) {
    if (!flags_refused) {
        const LoadAttempt limited = loader(path, search_flags);
        if (limited.module != nullptr || limited.error != ERROR_INVALID_PARAMETER) return limited;
        flags_refused = true;
    }
    return loader(path, 0);
}

}  // namespace

LoadAttempt system_load(const std::filesystem::path& path, std::uint32_t flags) {
    LoadAttempt attempt;
    attempt.module = reinterpret_cast<void*>(::LoadLibraryExW(path.wstring().c_str(), nullptr, flags));
    if (attempt.module == nullptr) attempt.error = ::GetLastError();
    return attempt;
}

bool file_present(const std::filesystem::path& path) {
    if (::GetFileAttributesW(path.wstring().c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // Only these two say that nothing is there; any other failure (access refused, say)
    // leaves a file that may well be there.
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

LoadAttempt load_library(const std::filesystem::path& path, LibrarySearch search, const LibraryLoader& loader,
                         const FilePresence& present, const std::vector<std::filesystem::path>& directories) {
    if (search != LibrarySearch::ProgramAndSystem) return loader(path, 0);
    bool flags_refused = false;
    if (path.is_absolute()) return load_full_path(path, loader, flags_refused);
    // "C:x.dll" and "\x.dll" depend on the current directory of a drive: no place of ours.
    if (path.has_root_path()) return {nullptr, ERROR_INVALID_PARAMETER};

    if (!path.has_parent_path()) {
        const LoadAttempt limited = loader(path, search_flags);
        if (limited.module != nullptr || limited.error != ERROR_INVALID_PARAMETER) return limited;
        flags_refused = true;
    }
    // A relative path with a folder part is never handed to the system as it is, which would
    // take it from the current directory; nor is a bare name that the flags could not limit.
    for (const std::filesystem::path& directory : directories) {
        if (directory.empty()) continue;
        const std::filesystem::path file = directory / path;
        const LoadAttempt attempt = load_full_path(file, loader, flags_refused);
        if (attempt.module != nullptr) return attempt;
        // Only a file that is not there sends the search on. One that is there but cannot
        // be loaded ends it with its error, as it would with the flags.
        if (present(file)) return attempt;
    }
    return {nullptr, ERROR_MOD_NOT_FOUND};
}

}  // namespace platform::win32
