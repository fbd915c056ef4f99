// Where a library is looked for when only the program's directory and the system directory
// may be searched, on a system that takes the search flags and on one that refuses them:
// first against a made-up system, then with real libraries laid out in folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "library_search.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::LibrarySearch;
using platform::win32::LoadAttempt;

// The flags of a restricted attempt. The cases expect either this value or 0, and 0 in a recorded
// call means that the loader was asked for that path as it stands.
constexpr std::uint32_t search_flags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// A system with some library files: with `flags_known` it searches the two places
// itself, else it refuses the flags as Windows 7 without its update does. Every call is
// recorded.
struct FakeSystem {
    bool flags_known = true;
    std::map<fs::path, int> files;  // full path -> which module; -1: there, but cannot be loaded
    // In order of the calls, with refused and failed attempts included, so that a case can check
    // what was tried as well as what was loaded.
    std::vector<std::pair<fs::path, std::uint32_t>> calls;
    // The order counts: the program's directory comes before the system directory, both in the
    // search below and in the list that run() hands to load_library.
    std::vector<fs::path> directories{"C:\\app", "C:\\Windows\\System32"};

    LoadAttempt load(const fs::path& path, std::uint32_t flags) {
        calls.emplace_back(path, flags);
        // The refusal comes before any lookup, so it says nothing about whether the file exists.
        // In the cases it is what makes load_library go on to full paths with flags 0.
        if (flags != 0 && !flags_known) return {nullptr, ERROR_INVALID_PARAMETER};
        // A bare file name is searched for in the two directories. A path with a folder in it,
        // such as "lib\ostrel32.dll", falls through to the exact lookup below even with flags,
        // where such a key stands for a file that the current directory would supply.
        if (flags != 0 && !path.has_parent_path()) {
            for (const fs::path& dir : directories) {
                // The first file present ends the search, even one marked -1: a library that
                // cannot be loaded is not passed over for one in the next directory.
                if (auto found = files.find(dir / path); found != files.end()) return module(found->second);
            }
            return {nullptr, ERROR_MOD_NOT_FOUND};
        }
        if (auto found = files.find(path); found != files.end()) return module(found->second);
        return {nullptr, ERROR_MOD_NOT_FOUND};
    }
    // The presence check also says yes to a file marked -1, although loading it fails. Absent and
    // unloadable files both give ERROR_MOD_NOT_FOUND, so this check is what tells them apart.
    LoadAttempt run(const fs::path& path, LibrarySearch search) {
        return platform::win32::load_library(
            path, search, [this](const fs::path& p, std::uint32_t f) { return load(p, f); },
            [this](const fs::path& p) { return files.count(p) != 0; }, directories);
    }
    static LoadAttempt module(int which) {
        // Addresses in this array serve as distinct module handles that are not null. Being
        // static, they are the same for every FakeSystem, so a test can work out the expected
        // handle from its number, 0 to 3. They are no real modules and must not be freed.
        static int modules[4];
        if (which < 0) return {nullptr, ERROR_MOD_NOT_FOUND};  // a library it needs is missing
        return {&modules[which], 0};
    }
};

TEST(LibrarySearch, SearchesOnlyTheProgramDirectoryAndTheSystemDirectory) {
    struct Case {
        const char* what;
        bool flags_known;
        std::map<fs::path, int> files;
        fs::path path;
        LibrarySearch search;
        int module;  // -1: not loaded
        // Compared only where module is -1; the cases that load something put 0 here.
        std::uint32_t error;
        std::vector<std::pair<fs::path, std::uint32_t>> calls;
    };
    const fs::path app = "C:\\app\\ostrel32.dll";
    const fs::path sys = "C:\\Windows\\System32\\ostrel32.dll";
    // Take "refused, in the system directory only": the bare name with the flags is refused, the
    // full path in C:\app with 0 finds nothing, and the one in System32 with 0 gives module 2,
    // hence three calls. Once the flags are refused, they are not tried again for the second
    // directory. The last two cases expect no call at all, as such paths are turned down before
    // the loader is asked.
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
        {"refused, in the program's directory but unloadable", false, {{app, -1}, {sys, 2}}, "ostrel32.dll",
         LibrarySearch::ProgramAndSystem, -1, ERROR_MOD_NOT_FOUND, {{"ostrel32.dll", search_flags}, {app, 0}}},
        {"flags known, a relative path below the program's directory", true,
         {{"C:\\app\\lib\\ostrel32.dll", 1}, {"lib\\ostrel32.dll", 3}}, "lib\\ostrel32.dll",
         LibrarySearch::ProgramAndSystem, 1, 0, {{"C:\\app\\lib\\ostrel32.dll", search_flags}}},
        {"flags known, a relative path below neither", true, {{"lib\\ostrel32.dll", 3}}, "lib\\ostrel32.dll",
         LibrarySearch::ProgramAndSystem, -1, ERROR_MOD_NOT_FOUND,
         {{"C:\\app\\lib\\ostrel32.dll", search_flags}, {"C:\\Windows\\System32\\lib\\ostrel32.dll", search_flags}}},
        {"refused, a relative path below the system directory", false,
         {{"C:\\Windows\\System32\\lib\\ostrel32.dll", 2}, {"lib\\ostrel32.dll", 3}}, "lib\\ostrel32.dll",
         LibrarySearch::ProgramAndSystem, 2, 0,
         {{"C:\\app\\lib\\ostrel32.dll", search_flags}, {"C:\\app\\lib\\ostrel32.dll", 0},
          {"C:\\Windows\\System32\\lib\\ostrel32.dll", 0}}},
        {"a path on the current directory of a drive", true, {{"C:ostrel32.dll", 3}}, "C:ostrel32.dll",
         LibrarySearch::ProgramAndSystem, -1, ERROR_INVALID_PARAMETER, {}},
        {"a path from the root of the current drive", true, {{"\\ostrel32.dll", 3}}, "\\ostrel32.dll",
         LibrarySearch::ProgramAndSystem, -1, ERROR_INVALID_PARAMETER, {}},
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
        // The whole sequence must match, so an extra attempt at some other path fails the case
        // even when the right module came back.
        EXPECT_EQ(system.calls, c.calls);
    }
}

// A loaded library, freed again so that the next case loads its own file of the same name.
struct LoadedModule {
    HMODULE module;
    // Takes over one reference to the module; null stands for a load that failed.
    explicit LoadedModule(void* m) : module(static_cast<HMODULE>(m)) {}
    ~LoadedModule() {
        if (module != nullptr) ::FreeLibrary(module);
    }
    // A copy would free the same reference twice.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    // The number that the probe library was built with.
    int probe_id() const {
        const auto id = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(::GetProcAddress(module, "probe_id")));
        // -1 matches no probe, so a library without the function fails the comparison instead of
        // crashing the test.
        return id != nullptr ? id() : -1;
    }
};

// Works in `dir` until it goes away.
class CurrentDirectory {
public:
    // The old directory is read in the initializer, before the body changes it. The setting
    // belongs to the whole process, not to this thread.
    explicit CurrentDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDirectory() {
        // The overload with an error code does not throw, which a destructor must not do.
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    fs::path previous_;
};

// Real libraries in a program's directory "app", a system directory "sys" and the current
// directory "cwd", loaded by the system; probes 1 and 2 load anywhere, probe 3 needs
// "dep.dll", which no place holds. Without `flags_known` the loader refuses the search
// flags, as Windows 7 without its update does.
TEST(LibrarySearch, RealLibrariesComeOnlyFromTheTwoPlaces) {
    struct Case {
        const char* what;
        bool flags_known;
        std::map<std::string, int> placed;  // where below the test's folder -> which probe
        fs::path path;
        int probe;  // 0: not loaded, with ERROR_MOD_NOT_FOUND
    };
    // Where a wrong choice is possible, the misplaced file has another number: with probe 2 in
    // "sys" and probe 1 in "cwd", a result of 1 would show that the current directory was
    // searched. The cases with known flags all use a relative path, which is tried as full paths
    // below the two folders. A bare name would make Windows search the test program's real
    // directory instead of "app".
    const Case cases[] = {
        {"refused, in the program's directory first", false, {{"app/probe.dll", 1}, {"sys/probe.dll", 2}},
         "probe.dll", 1},
        {"refused, on to the system directory", false, {{"sys/probe.dll", 2}, {"cwd/probe.dll", 1}}, "probe.dll", 2},
        {"refused, a library that needs a missing one is not replaced by the system's", false,
         {{"app/probe.dll", 3}, {"sys/probe.dll", 2}}, "probe.dll", 0},
        {"refused, a relative path is not taken from the current directory", false,
         {{"cwd/sub/probe.dll", 1}, {"sys/sub/probe.dll", 2}}, "sub\\probe.dll", 2},
        {"refused, a relative path only in the current directory", false, {{"cwd/sub/probe.dll", 1}},
         "sub\\probe.dll", 0},
        {"flags known, a relative path is not taken from the current directory", true,
         {{"cwd/sub/probe.dll", 1}, {"sys/sub/probe.dll", 2}}, "sub\\probe.dll", 2},
        {"flags known, a relative path below the program's directory", true,
         {{"cwd/sub/probe.dll", 1}, {"app/sub/probe.dll", 2}}, "sub\\probe.dll", 2},
        {"flags known, a library that needs a missing one is not replaced by the system's", true,
         {{"app/sub/probe.dll", 3}, {"sys/sub/probe.dll", 2}}, "sub\\probe.dll", 0},
    };
    const fs::path probes = LIBRARY_SEARCH_FILES;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ost_test::TempDir root;
        // All three are made even when a case puts nothing in them, since "cwd" has to exist to be
        // entered.
        for (const char* dir : {"app", "sys", "cwd"}) fs::create_directories(root.path() / dir);
        for (const auto& [where, probe] : c.placed) {
            const fs::path file = root.path() / fs::u8path(where);
            fs::create_directories(file.parent_path());
            fs::copy_file(probes / ("probe" + std::to_string(probe) + ".dll"), file);
        }
        // Declared after root, so the old directory is back before root goes: Windows does not
        // remove a folder that is a process's current directory.
        const CurrentDirectory in_cwd(root.path() / "cwd");
        const bool flags_known = c.flags_known;
        // Only the refusal is imitated; all other attempts go to the real loader.
        const auto loader = [flags_known](const fs::path& path, std::uint32_t flags) {
            if (flags != 0 && !flags_known) return LoadAttempt{nullptr, ERROR_INVALID_PARAMETER};
            return platform::win32::system_load(path, flags);
        };
        const LoadAttempt attempt =
            platform::win32::load_library(c.path, LibrarySearch::ProgramAndSystem, loader, platform::win32::file_present,
                                          {root.path() / "app", root.path() / "sys"});
        // Declared last and so freed first, before the folder that holds the loaded file goes.
        const LoadedModule loaded(attempt.module);
        if (c.probe == 0) {
            // The message is built only when the check fails, so probe_id() is not called on a
            // null module.
            EXPECT_EQ(loaded.module, nullptr) << "probe " << loaded.probe_id();
            EXPECT_EQ(attempt.error, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
        } else {
            // Ends the test on a null module, which probe_id() below could not use.
            ASSERT_NE(loaded.module, nullptr) << attempt.error;
            EXPECT_EQ(loaded.probe_id(), c.probe);
        }
    }
}

}  // namespace
