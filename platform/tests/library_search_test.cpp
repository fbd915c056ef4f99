// Where a library is looked for when only the program's directory and the system directory
// may be searched, on a system that takes the search flags and on one that refuses them.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "library_search.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LibrarySearch;
using platform::win32::LoadAttempt;

constexpr std::uint32_t search_flags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// A system with some library files: with `flags_known` it searches the two places
// itself, else it refuses the flags as Windows 7 without its update does. Every call is
// recorded.
struct FakeSystem {
    bool flags_known = true;
    std::map<fs::path, int> files;  // full path -> which module
    std::vector<std::pair<fs::path, std::uint32_t>> calls;
    std::vector<fs::path> directories{"C:\\app", "C:\\Windows\\System32"};

    LoadAttempt load(const fs::path& path, std::uint32_t flags) {
        calls.emplace_back(path, flags);
        if (flags != 0 && !flags_known) return {nullptr, ERROR_INVALID_PARAMETER};
        if (flags != 0 && !path.has_parent_path()) {
            for (const fs::path& dir : directories) {
                if (auto found = files.find(dir / path); found != files.end()) return module(found->second);
            }
            return {nullptr, ERROR_MOD_NOT_FOUND};
        }
        if (auto found = files.find(path); found != files.end()) return module(found->second);
        return {nullptr, ERROR_MOD_NOT_FOUND};
    }
    LoadAttempt run(const fs::path& path, LibrarySearch search) {
        return platform::win32::load_library(
            path, search, [this](const fs::path& p, std::uint32_t f) { return load(p, f); }, directories);
    }
    static LoadAttempt module(int which) {
        static int modules[4];
        return {&modules[which], 0};
    }
};

TEST(LibrarySearch, RefusedSearchFlagsFallBackToTheSameTwoPlacesByFullPath) {
    struct Case {
        const char* what;
        bool flags_known;
        std::map<fs::path, int> files;
        fs::path path;
        LibrarySearch search;
        int module;  // -1: not loaded
        std::uint32_t error;
        std::vector<std::pair<fs::path, std::uint32_t>> calls;
    };
    const fs::path app = "C:\\app\\ostrel32.dll";
    const fs::path sys = "C:\\Windows\\System32\\ostrel32.dll";
    const Case cases[] = {
        {"flags known", true, {{sys, 2}}, "ostrel32.dll", LibrarySearch::ProgramAndSystem, 2, 0,
         {{"ostrel32.dll", search_flags}}},
        {"refused, in the program's directory", false, {{app, 1}, {sys, 2}}, "ostrel32.dll",
         LibrarySearch::ProgramAndSystem, 1, 0, {{"ostrel32.dll", search_flags}, {app, 0}}},
        {"refused, in the system directory only", false, {{sys, 2}}, "ostrel32.dll",
         LibrarySearch::ProgramAndSystem, 2, 0, {{"ostrel32.dll", search_flags}, {app, 0}, {sys, 0}}},
        {"refused, nowhere", false, {{"C:\\work\\ostrel32.dll", 3}}, "ostrel32.dll",
         LibrarySearch::ProgramAndSystem, -1, ERROR_MOD_NOT_FOUND,
         {{"ostrel32.dll", search_flags}, {app, 0}, {sys, 0}}},
        {"refused, a full path", false, {{"C:\\work\\ostrel32.dll", 3}}, "C:\\work\\ostrel32.dll",
         LibrarySearch::ProgramAndSystem, 3, 0, {{"C:\\work\\ostrel32.dll", search_flags}, {"C:\\work\\ostrel32.dll", 0}}},
        {"standard search", false, {{"ostrel32.dll", 3}}, "ostrel32.dll", LibrarySearch::Standard, 3, 0,
         {{"ostrel32.dll", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem system;
        system.flags_known = c.flags_known;
        system.files = c.files;
        const LoadAttempt loaded = system.run(c.path, c.search);
        if (c.module < 0) {
            EXPECT_EQ(loaded.module, nullptr);
            EXPECT_EQ(loaded.error, c.error);
        } else {
            EXPECT_EQ(loaded.module, FakeSystem::module(c.module).module);
        }
        EXPECT_EQ(system.calls, c.calls);
    }
}

}  // namespace
