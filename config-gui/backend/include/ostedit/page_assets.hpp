#pragma once
// The page's files as the window serves them: looked up by the path of a request below the
// directory the page was installed in, never outside it, each with its content type. The
// document is served without a policy of its own, so that the one the program sends is
// the only content security policy of the page.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ostedit {

struct PageAsset {
    std::string content;
    std::string content_type;
};

class PageAssets {
public:
    explicit PageAssets(std::filesystem::path root) : root_(std::move(root)) {}

    // The file of the request path `path` ("/" names "/index.html"). A path that is not a
    // plain relative file name below the root (empty segments, "." or "..", backslashes,
    // escapes, control characters) is refused, as is anything but a regular file.
    ost::Result<PageAsset> read(std::string_view path) const;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// `html` without its content-security-policy meta elements.
std::string without_policy_meta(std::string_view html);

// The content type of a file by its extension; "application/octet-stream" when unknown.
std::string_view content_type_of(std::string_view file_name);

}  // namespace ostedit
