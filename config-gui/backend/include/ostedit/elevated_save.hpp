#pragma once
// Saving the configuration through the command-line program started with administrator
// rights, for an INI file that the window program may not write itself.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "ostedit/os_services.hpp"
#include "platform/result.hpp"

namespace ostedit {

// The command-line program's file, beside the window program.
#ifdef _WIN32
inline constexpr const char* cli_file_name = "ostedit_cli.exe";
#else
inline constexpr const char* cli_file_name = "ostedit_cli";
#endif

// One argument for a Windows command line: enclosed in double quotes; every double quote
// inside is written as a backslash and the quote; every run of backslashes directly before
// a double quote, or before the closing quote, is doubled; every other character, backslashes
// included, is written as it is. The C runtime's and CommandLineToArgvW's parsing give the
// argument back exactly.
std::string quote_windows_argument(std::string_view argument);

// The parameter text of a Windows command line for `arguments`: the arguments joined by
// blanks, each quoted as above unless it consists of letters, digits, '-' and '_' only
// (option names and subcommands are written bare).
std::string windows_parameters(const std::vector<std::string>& arguments);

// The command-line program's arguments that write the JSON held by the file `json_file`
// into `ini_path`: "--config-file", the path, "configure", "--json-file", the file.
std::vector<std::string> cli_arguments(const std::string& ini_path, const std::string& json_file);

// Writes `config` into the INI file `ini_path` through the command-line program beside
// `program_file` (the running program), started by `launcher`; waits for it. The
// configuration reaches the program in a private temporary file (PrivateFile), whatever
// its size, and the file is removed on every path. Success is the program's exit code 0;
// the INI file is not read back. Failures are answered as texts; when the program failed,
// the first line it wrote on its error output where the launcher heard one, otherwise its
// exit code.
ost::Status save_config_with_cli(const ost::Result<std::filesystem::path>& program_file, const std::string& ini_path,
                                 const ostrel32::config::Config& config, ElevatedLauncher& launcher);

}  // namespace ostedit
