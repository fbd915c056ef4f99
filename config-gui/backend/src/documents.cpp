// Opening the documents shipped beside the program.

#include "ostedit/documents.hpp"

#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace ostedit {

namespace fs = std::filesystem;

ost::Status open_document(const ost::Result<fs::path>& program_file, std::string_view name, DocumentOpener& opener) {
    if (!program_file) {
        return ost::fail(-1, fmt::format("Failed to find application directory: {}", program_file.error().message));
    }
    const std::u8string relative(name.begin(), name.end());
    // The folder is the program's own, so the working directory plays no part. On Windows
    // make_preferred turns the slash in doc/userguide.html into a backslash.
    fs::path document = program_file->parent_path() / fs::path(relative).make_preferred();
    std::error_code ec;
    // Checked first, so that a missing document gets a message of its own and not the opener's.
    if (!fs::exists(fs::status(document, ec))) {
        return ost::fail(-1, fmt::format("{} was not found in application directory", name));
    }
    bool utf8 = false;
    try {
        const std::u8string text = document.u8string();
        utf8 = platform::utf8::valid(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const std::exception&) {
        utf8 = false;
    }
    // A path that throws on conversion or gives ill-formed UTF-8 is refused here, before the
    // opener gets it.
    if (!utf8) return ost::fail(-1, fmt::format("Failed to resolve {} path", name));

    if (ost::Status opened = opener.open(document); !opened) {
        return ost::fail(-1, fmt::format("Failed to open {}: {}", name, opened.error().message));
    }
    return {};
}

}  // namespace ostedit
