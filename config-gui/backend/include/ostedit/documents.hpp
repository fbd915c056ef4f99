#pragma once
// The documents shipped beside the program, opened with the system's default application.

#include <filesystem>
#include <string_view>

#include "ostedit/os_services.hpp"
#include "platform/result.hpp"

namespace ostedit {

inline constexpr const char* user_guide = "doc/userguide.html";
inline constexpr const char* release_notes = "ReleaseNotes.txt";

// Opens the document `name` (a path relative to the directory of `program_file`, the
// running program) through `opener`. Failures are answered as texts.
ost::Status open_document(const ost::Result<std::filesystem::path>& program_file, std::string_view name,
                          DocumentOpener& opener);

}  // namespace ostedit
