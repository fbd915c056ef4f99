// The page's files served from the directory it was installed in.

#include "ostedit/page_assets.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace ostedit {

namespace fs = std::filesystem;

namespace {

// Compares from the end and lowers the case of `text` only, so `suffix` must come in lower case:
// "INDEX.HTML" ends with ".html", but nothing ends with ".HTML".
bool lower_ends_with(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
}

// Whether `segment` is a plain file or folder name.
bool plain_segment(std::string_view segment) {
    // An empty segment comes from a doubled slash. "." and ".." are made of allowed characters, so
    // they need this check of their own; with ".." let through, a path could climb out of the root
    // folder.
    if (segment.empty() || segment == "." || segment == "..") return false;
    return std::all_of(segment.begin(), segment.end(), [](char c) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // above 127.
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

// Goes by the end of the name alone, whatever its case; the file's content is not looked at.
std::string_view content_type_of(std::string_view file_name) {
    struct Type {
        std::string_view extension, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                  {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},               {".woff", "font/woff"},
        {".ttf", "font/ttf"},                   {".txt", "text/plain; charset=utf-8"},
    };
    for (const Type& t : types) {
        if (lower_ends_with(file_name, t.extension)) return t.type;
    }
    return "application/octet-stream";
}

std::string without_policy_meta(std::string_view html) {
    // Built once, at the first call. `[^>]*` keeps the match inside a single tag, and the quotes
    // around the value are optional.
    static const std::regex meta(R"(<meta\b[^>]*http-equiv\s*=\s*["']?content-security-policy["']?[^>]*>)",
                                 std::regex::icase);
    return std::regex_replace(std::string(html), meta, "");
}

// Takes the path apart at its slashes and checks each segment before appending it to the root:
// "/js/app.js" adds "js", then "app.js", and "/" alone stands for "index.html".
ost::Result<PageAsset> PageAssets::read(std::string_view path) const {
    if (path.empty() || path.front() != '/') return ost::fail(-1, fmt::format("Not a page path: {}", path));
    std::string_view rest = path.substr(1);
    if (rest.empty()) rest = "index.html";
    fs::path file = root_;
    std::string_view name;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        name = rest.substr(0, slash);
        if (!plain_segment(name)) return ost::fail(-1, fmt::format("Not a page path: {}", path));
        file /= fs::path(std::string(name));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // A path ending in a slash, such as "/js/", leaves nothing after its last slash; without
        // this check the loop would end there and take "js" as the file.
        if (slash != std::string_view::npos && rest.empty()) {
            return ost::fail(-1, fmt::format("Not a page path: {}", path));
        }
    }
    std::error_code ec;
    // symlink_status does not follow a link in the last place, so a link is refused like a folder
    // or a missing file.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
        return ost::fail(-1, fmt::format("The page has no file {}", path));
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // A file that could not be opened has failed without reaching its end. An empty file sets the
    // fail bit on `content`, not on `in`, and so is served as empty.
    if (!in && !in.eof()) return ost::fail(-1, fmt::format("Failed to read {}", path));
    PageAsset asset{content.str(), std::string(content_type_of(name))};
    if (lower_ends_with(name, ".html")) asset.content = without_policy_meta(asset.content);
    return asset;
}

}  // namespace ostedit
