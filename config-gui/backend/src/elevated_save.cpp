// Saving through the command-line program: its arguments, their Windows quoting, the file
// that carries the configuration to it, and the checks around its start.

#include "ostedit/elevated_save.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace ostedit {

namespace fs = std::filesystem;

namespace {

bool is_bare_word(std::string_view argument) {
    return !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// `path` as UTF-8 text, or nothing when it has no such form.
std::optional<std::string> utf8_text(const fs::path& path) {
    try {
        const std::u8string u8 = path.u8string();
        std::string text(u8.begin(), u8.end());
        if (!platform::utf8::valid(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The first line of `text` that holds more than blanks, without its surrounding blanks.
std::optional<std::string> first_line(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\f\v";
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t first = line.find_first_not_of(blanks);
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(blanks) - first + 1);
        return std::string(line);
    }
    return std::nullopt;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
    std::string quoted;
    quoted.reserve(argument.size() + 2);
    quoted.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // The backslashes before a quote are doubled, and the quote gets one of its own.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');  // they stand before the closing quote
    quoted.push_back('"');
    return quoted;
}

std::string windows_parameters(const std::vector<std::string>& arguments) {
    std::string parameters;
    for (const std::string& argument : arguments) {
        if (!parameters.empty()) parameters.push_back(' ');
        parameters += is_bare_word(argument) ? argument : quote_windows_argument(argument);
    }
    return parameters;
}

std::vector<std::string> cli_arguments(const std::string& ini_path, const std::string& json_file) {
    return {"--config-file", ini_path, "configure", "--json-file", json_file};
}

ost::Status save_config_with_cli(const ost::Result<fs::path>& program_file, const std::string& ini_path,
                                 const ostrel32::config::Config& config, ElevatedLauncher& launcher) {
    if (!program_file) {
        return ost::fail(-1, fmt::format("Failed to find application directory: {}", program_file.error().message));
    }
    const fs::path cli = program_file->parent_path() / cli_file_name;
    std::error_code ec;
    if (!fs::exists(fs::status(cli, ec))) {
        return ost::fail(-1, fmt::format("{} was not found in application directory, reinstall the application if "
                                         "the problem persists.",
                                         cli_file_name));
    }
    ost::Result<std::string> json = ostrel32::config::config_to_compact_json(config);
    if (!json) return ost::fail(-1, fmt::format("Failed to serialize config to JSON: {}", json.error().message));
    if (!utf8_text(cli)) return ost::fail(-1, fmt::format("Failed to resolve {} path", cli_file_name));

    // The configuration goes to the program in a file of this user's, which it names, as a
    // command line holds only so much (32,767 characters on Windows). The file is removed
    // when the program has ended, however that went.
    ost::Result<PrivateFile> file = PrivateFile::create(*json);
    if (!file) return ost::fail(-1, fmt::format("Failed to write temporary configuration file: {}", file.error().message));
    const std::optional<std::string> file_text = utf8_text(file->path());
    if (!file_text) return ost::fail(-1, "Failed to write temporary configuration file: its path is not valid text");

    ost::Result<ProgramExit> ended = launcher.run_elevated(cli, cli_arguments(ini_path, *file_text));
    if (!ended) return ost::fail(std::move(ended).error());
    if (ended->code == 0) return {};
    // The program's own first line says why; the lines after it advise its console's user.
    if (std::optional<std::string> why = first_line(ended->error_output)) return ost::fail(-1, std::move(*why));
    return ost::fail(-1, fmt::format("CLI tool failed with code {}", ended->code));
}

}  // namespace ostedit
