/*
 * Tests a file that is written under a random name beside its target and then put in the target's
 * place, and a retry helper for files that are in use. Each file test works in its own temporary
 * folder and goes through create, write and then close or replace. The calls that follow create
 * return an error that tests false on success, which is why they sit in EXPECT_FALSE and
 * ASSERT_FALSE.
 */
#include "platform/new_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using ost_test::TempDir;

TEST(NewFile, IsMadeUnderAFreshNameThatNobodyCouldHaveGuessed) {
    TempDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        auto file = platform::NewFile::create(dir.path(), ".vendor.ini.", ".tmp");
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(file->path().parent_path(), dir.path());
        const std::string name = file->path().filename().string();
        // 64 random bits between the caller's parts.
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.vendor\.ini\.[0-9a-f]{16}\.tmp)"))) << name;
        names.insert(name);
        EXPECT_FALSE(file->write("content"));
        EXPECT_FALSE(file->close());
        EXPECT_EQ(TempDir::read(file->path()), "content");
#ifndef _WIN32
        // Before any replace only the owner has access, so unfinished content stays hidden from
        // other users.
        EXPECT_EQ(fs::status(file->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
    // The set drops duplicates, so a count of 20 means no name came twice.
    EXPECT_EQ(names.size(), 20u);
}

#ifndef _WIN32
TEST(NewFile, TakesTheTargetsPermissionsOrThoseEveryUserReadsWith) {
    // Under the strictest umask: it is no part of what a replaced file gets.
    struct StrictUmask {
        // The umask belongs to the whole process, so the destructor must put it back, also when an
        // ASSERT leaves the test early. Under 077 a plain creation with mode 0644 would end up as
        // 0600, so the second case passes only if the mode is set explicitly.
        mode_t previous = ::umask(077);
        ~StrictUmask() { ::umask(previous); }
    } const strict;
    struct Case {
        const char* what;
        std::optional<fs::perms> target;
        fs::perms result;
    };
    const Case cases[] = {
        {"an existing target", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"a new target", std::nullopt,
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path() / "vendor.ini";
        if (c.target) {
            dir.write("vendor.ini", "old");
            fs::permissions(target, *c.target);
        }
        auto file = platform::NewFile::create(dir.path(), ".vendor.ini.", ".tmp");
        ASSERT_TRUE(file);
        ASSERT_FALSE(file->write("new"));
        // Called straight after write, with no close in between, and the target must still hold
        // the full content.
        EXPECT_FALSE(file->replace(target));
        EXPECT_EQ(TempDir::read(target), "new");
        EXPECT_EQ(fs::status(target).permissions(), c.result);
        // The temporary name is gone after the replace, so no stray file is left beside the
        // target.
        EXPECT_FALSE(fs::exists(file->path()));
    }
}
#endif

TEST(RetryWhileInUse, RetriesOnlyAFileInUseAndOnlyForAMoment) {
    const std::error_code in_use = platform::in_use_error();
    const std::error_code denied = std::make_error_code(std::errc::permission_denied);
    EXPECT_NE(in_use, denied);
    EXPECT_NE(in_use.message().find("in use"), std::string::npos) << in_use.message();
    struct Case {
        const char* what;
        // Must hold at least one entry: the index below uses size() - 1, which would wrap on an
        // empty list.
        std::vector<std::error_code> outcomes;  // of the attempts in turn; the last repeats
        std::error_code result;
        bool more_attempts_than_given;
    };
    const Case cases[] = {
        {"free at once", {{}}, {}, false},
        {"free after two attempts", {in_use, in_use, {}}, {}, false},
        {"refused: not retried", {denied, {}}, denied, false},
        {"in use throughout", {in_use}, in_use, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t attempts = 0;
        // The lambda counts each attempt and stays on the last outcome. With {in_use, in_use, {}}
        // the calls read entries 0, 1 and 2, giving success after 3 attempts; with {in_use} only
        // the time limit can end the loop.
        const std::error_code result = platform::retry_while_in_use(
            [&] { return c.outcomes[std::min(attempts++, c.outcomes.size() - 1)]; }, std::chrono::milliseconds(30));
        EXPECT_EQ(result, c.result);
        if (c.more_attempts_than_given) {
            EXPECT_GT(attempts, 1u);
        } else {
            // The refused case lists a success after the refusal that must never be reached, hence
            // 1 attempt and not 2.
            EXPECT_EQ(attempts, c.result == denied ? 1u : c.outcomes.size());
        }
    }
}

}  // namespace
