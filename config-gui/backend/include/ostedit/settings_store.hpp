#pragma once
// The store behind the page's settings: small JSON files of key-value pairs in one
// directory of the user's, named by the page without a directory.

#include <filesystem>
#include <string_view>

#include "ostedit/records.hpp"
#include "platform/result.hpp"

namespace ostedit {

class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // The values of the file `name`: an empty object when it does not exist yet.
    ost::Result<Json> load(std::string_view name) const;

    // Replaces the file `name` with `values` (a JSON object), creating the directory when
    // needed; the old file stays whole when the write fails.
    ost::Status save(std::string_view name, const Json& values) const;

private:
    ost::Result<std::filesystem::path> file_of(std::string_view name) const;

    std::filesystem::path directory_;
};

}  // namespace ostedit
