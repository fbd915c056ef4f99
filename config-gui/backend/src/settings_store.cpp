// The page's settings files.

#include "ostedit/settings_store.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/system.hpp"

namespace ostedit {

namespace fs = std::filesystem;

// Both loading and saving get their path here, so a name can never lead out of the store folder:
// without slashes it is a single path component, and "." and ".." are refused separately.
ost::Result<fs::path> SettingsStore::file_of(std::string_view name) const {
    const bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
                       });
    if (!plain) return ost::fail(-1, fmt::format("Invalid store file name: {}", name));
    return directory_ / fs::path(std::string(name));
}

ost::Result<Json> SettingsStore::load(std::string_view name) const {
    auto file = file_of(name);
    if (!file) return ost::fail(std::move(file).error());
    std::error_code ec;
    // A store that was never saved reads as an empty object, not as a failure.
    if (!fs::exists(*file, ec)) return Json::object();
    std::ifstream in(*file, std::ios::binary);
    if (!in) return ost::fail(-1, fmt::format("Failed to read the store {}", name));
    std::ostringstream text;
    text << in.rdbuf();
    // With false as the third argument the parser does not throw but returns a discarded value,
    // which the next check catches. An existing but empty file ends there too.
    Json values = Json::parse(text.str(), nullptr, false);
    if (values.is_discarded() || !values.is_object()) {
        return ost::fail(-1, fmt::format("The store {} holds no JSON object", name));
    }
    return values;
}

ost::Status SettingsStore::save(std::string_view name, const Json& values) const {
    if (!values.is_object()) return ost::fail(-1, "The store's values are no JSON object");
    auto file = file_of(name);
    if (!file) return ost::fail(std::move(file).error());
    std::error_code ec;
    fs::create_directories(directory_, ec);
    if (ec) return ost::fail(ec.value(), fmt::format("Failed to create {}: {}", directory_.string(), ec.message()));
    // Written beside the file, then put in its place.
    fs::path temp = *file;
    // The process id keeps two running programs from writing to the same temporary file: process
    // 4711 writes "a.json" as "a.json.4711.tmp". Being in the same folder, it can be renamed
    // without crossing file systems.
    temp += fmt::format(".{}.tmp", platform::current_process_id());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << values.dump(2);
        // Closing writes out what is still buffered, so a full disk may show only now; the stream
        // is checked after it, before the old file is replaced.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            return ost::fail(-1, fmt::format("Failed to write the store {}", name));
        }
    }
    fs::rename(temp, *file, ec);
    if (ec) {
        const std::string message = fmt::format("Failed to write the store {}: {}", name, ec.message());
        // A separate code, since `ec` still holds the rename's error for the return below.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return ost::fail(ec.value(), message);
    }
    return {};
}

}  // namespace ostedit
