// What the window serves and keeps for the page, apart from the window itself: the page's
// files below their folder only, the keys kept from the web view, and the settings store.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostedit/key_blocker.hpp"
#include "ostedit/page_assets.hpp"
#include "ostedit/settings_store.hpp"
#include "test_support/temp_dir.hpp"

namespace ostedit::testing {
namespace {

namespace fs = std::filesystem;

// Builds a small page folder in a temporary directory and puts one file beside it. Each row is
// then read through PageAssets, and either the content and type or a refusal is expected.
TEST(PageAssets, ServesFilesBelowThePageFolderOnlyWithTheirTypes) {
    ost_test::TempDir dir;
    const fs::path root = dir.path() / "page";
    fs::create_directories(root / "assets");
    // The policy meta tag is spread over several lines on purpose. The rows for "/" and
    // "/index.html" expect it removed whole, with the line break before it kept and the title
    // following directly.
    dir.write("page/index.html",
              "<html><head><meta charset=\"UTF-8\" />\n<meta\n  http-equiv=\"Content-Security-Policy\"\n"
              "  content=\"script-src 'self' 'unsafe-inline'\"\n/><title>T</title></head></html>");
    dir.write("page/assets/index-1a2b.js", "console.log(1);");
    // The explicit length keeps all four bytes; built from the literal alone, the string would end
    // at the embedded zero after "w".
    dir.write("page/assets/work-sans.woff2", std::string("w\0f2", 4));
    // This file really exists one level above the page folder, so a path that climbs out would
    // find it. "/assets/../../secret.txt" resolves to exactly this file, and %2e%2e is ".."
    // percent-encoded.
    dir.write("secret.txt", "outside the page");
    const PageAssets assets(root);

    struct Case {
        const char* path;
        const char* content;  // nullptr: refused
        const char* type;
    };
    const Case cases[] = {
        {"/", "<html><head><meta charset=\"UTF-8\" />\n<title>T</title></head></html>", "text/html; charset=utf-8"},
        {"/index.html", "<html><head><meta charset=\"UTF-8\" />\n<title>T</title></head></html>",
         "text/html; charset=utf-8"},
        {"/assets/index-1a2b.js", "console.log(1);", "text/javascript; charset=utf-8"},
        {"/assets/work-sans.woff2", "w", "font/woff2"},
        {"/../secret.txt", nullptr, ""},
        {"/assets/../../secret.txt", nullptr, ""},
        {"/assets/%2e%2e/%2e%2e/secret.txt", nullptr, ""},
        {"//etc/passwd", nullptr, ""},
        {"/assets\\..\\..\\secret.txt", nullptr, ""},
        {"/assets/", nullptr, ""},
        {"/assets", nullptr, ""},  // a folder
        {"/missing.js", nullptr, ""},
        {"index.html", nullptr, ""},
    };
    for (const Case& c : cases) {
        auto asset = assets.read(c.path);
        // Refused rows must leave the loop body here: there is no asset to look into, and a
        // std::string must not be built from a null pointer.
        if (c.content == nullptr) {
            EXPECT_FALSE(asset) << c.path;
            continue;
        }
        ASSERT_TRUE(asset) << c.path << ": " << asset.error().message;
        // Compares only as many bytes as the expected C string has. For the font that is the
        // single byte before its embedded zero.
        EXPECT_EQ(asset->content.substr(0, std::string(c.content).size()), c.content) << c.path;
        EXPECT_EQ(asset->content_type, c.type) << c.path;
    }
}

TEST(PageAssets, ALinkOutOfThePageFolderIsNotFollowed) {
    ost_test::TempDir dir;
    fs::create_directories(dir.path() / "page");
    const fs::path secret = dir.write("secret.txt", "outside the page");
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, so a system that forbids
    // symbolic links skips the test rather than failing it.
    fs::create_symlink(secret, dir.path() / "page" / "link.txt", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    // The link's own path lies inside the page folder, so a check of the requested path alone
    // would let it through; the target has to count.
    EXPECT_FALSE(PageAssets(dir.path() / "page").read("/link.txt"));
}

TEST(KeyBlocker, KeepsTheBrowserKeysFromTheViewAndLeavesThePagesOwn) {
    struct Case {
        KeyPress press;
        bool blocked;
    };
    // The flags after the key are ctrl, shift and alt, so {"g", true, true} is Ctrl+Shift+G. The
    // same key can fall on either side: F5 and Ctrl+F5 are blocked but Alt+F5 is not, and Escape
    // is blocked only with Shift.
    const Case cases[] = {
        {{"f5"}, true},
        {{"r", true}, true},
        {{"r", true, true}, true},
        {{"f5", true}, true},
        {{"f", true}, true},
        {{"f3"}, true},
        {{"f3", false, true}, true},
        {{"g", true, true}, true},
        {{"f7"}, true},
        {{"i", true, true}, true},
        {{"j", true}, true},
        {{"u", true}, true},
        {{"o", true}, true},
        {{"p", true}, true},
        {{"p", true, true}, true},
        {{"escape", false, true}, true},
        {{"plus", true, true}, true},
        {{"minus", true}, true},
        {{"0", true}, true},
        // the page's own shortcuts and ordinary typing
        {{"s", true}, false},
        {{"f4", false, false, true}, false},
        {{"r"}, false},
        {{"tab"}, false},
        // the focus moves backwards as well as forwards
        {{"iso_left_tab", false, true}, false},
        {{"tab", false, true}, false},
        {{"escape"}, false},
        {{"return"}, false},
        {{"f5", false, false, true}, false},
    };
    for (const Case& c : cases) {
        // The modifiers are printed because several rows share a key; a failed row does not stop
        // the later ones.
        EXPECT_EQ(blocks_key(c.press), c.blocked)
            << c.press.key << " ctrl " << c.press.ctrl << " shift " << c.press.shift << " alt " << c.press.alt;
    }
}

TEST(SettingsStore, KeepsTheValuesOfABareFileNameInItsFolder) {
    ost_test::TempDir dir;
    const SettingsStore store(dir.path() / "store");
    // Nothing has been saved yet. A missing file counts as empty settings, not as an error.
    auto empty = store.load("app-settings.json");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Json::object());

    const Json values = Json::parse(R"({"userSettings.theme":"dark","userSettings.deviceListWidth":320})");
    ASSERT_TRUE(store.save("app-settings.json", values));
    auto read = store.load("app-settings.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, values);
    // Exactly one entry may remain in the folder, so a save must not leave a temporary or backup
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "store"), fs::directory_iterator()), 1);

    for (const char* name : {"../escape.json", "/tmp/x.json", "sub/x.json", "..", ""}) {
        EXPECT_FALSE(store.load(name)) << name;
        EXPECT_FALSE(store.save(name, values)) << name;
    }
    // "../escape.json" would have landed here, so this shows that the refused save wrote nothing.
    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
    // Settings must be a JSON object at the top level; an array is refused even under a valid
    // name.
    EXPECT_FALSE(store.save("app-settings.json", Json::array()));

    // Unlike a missing file, a file that does not parse is an error, so damaged settings are not
    // mistaken for empty ones.
    dir.write("store/broken.json", "{not json");
    EXPECT_FALSE(store.load("broken.json"));
}

}  // namespace
}  // namespace ostedit::testing
