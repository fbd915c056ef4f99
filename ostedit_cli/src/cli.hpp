#pragma once
// The command line of ostedit_cli: options, subcommands, what each prints and its exit code.

#include <ostream>
#include <string>
#include <vector>

namespace ostedit_cli {

// Exit codes: 0 success (and after help), 1 failure or no subcommand, 2 a malformed
// command line.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Runs one command: `args` are the arguments after the program name, as UTF-8 text.
// Results go to `out`, messages to `err`; every line ends with a line feed.
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ostedit_cli
