/*
 * Implements the command line of the configuration tool: it turns arguments into one subcommand,
 * carries it out through the ostrel32::config functions and gives back an exit code. Control goes
 * from cli_main, which turns standard exceptions into a failure code, to run, which parses and
 * then dispatches to one handler per subcommand. Handlers write results and progress to the out
 * stream and failures to the err stream, both supplied by the caller. No state outlives a call, so
 * everything a handler needs arrives as a parameter.
 */
#include "cli.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/device_config.hpp"
#include "config/enumerate.hpp"
#include "config/records.hpp"

namespace ostedit_cli {

namespace fs = std::filesystem;
using ostrel32::config::Config;
using ostrel32::config::ConfigError;

namespace {

// The doubled escaping is deliberate: four backslashes here print as two, which is what JSON needs
// for one, so the user can copy the example as shown.
constexpr const char* configure_long_help =
    "Write a JSON Config object to the configuration file.\n"
    "\n"
    "Available configuration options are the device list and debug log settings. Options that are "
    "omitted from the JSON will be left unchanged in the INI file.\n"
    "\n"
    "Examples:\n"
    "\n"
    "Configure a single device: {\"devices\": [{\"name\": \"Ostrel Linkbox Duo\", \"ean\": \"2000000123455\", "
    "\"serial\": 10123, \"channel_count\": 2}]}\n"
    "\n"
    "Enable debug logging: {\"debug\": {\"level\": 5, \"file\": "
    "\"C:\\\\ProgramData\\\\Ostrel\\\\RP1210\\\\ostrel32_log.txt\"}}";

// The help layout of the parser, except that `configure` describes itself at length on
// its own help page (its short text stays in the list of subcommands).
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_description(const CLI::App* app) const override {
        // This name must match the one given to add_subcommand in run. If they differ, the help
        // page silently falls back to the short description.
        if (app->get_name() == "configure") return std::string(configure_long_help) + "\n\n";
        return CLI::Formatter::make_description(app);
    }
};

// A path given on the command line (UTF-8) as a path of the system.
fs::path to_path(const std::string& text) {
    // Going through u8string makes the path read the bytes as UTF-8. A plain std::string would be
    // taken in the system's native narrow encoding, which on Windows need not be UTF-8.
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Tells an option that was left out from one given with some value by its count rather than by its
// text, so the absence of a path reaches the handlers as nullopt.
std::optional<fs::path> optional_path(const CLI::Option* option, const std::string& text) {
    if (option->count() == 0) return std::nullopt;
    return to_path(text);
}

// The path of the file to work on: the option's, else the system's default.
std::optional<fs::path> target_path(const std::optional<fs::path>& config_file, std::ostream& err) {
    // A path from the command line is returned without being checked here, so a missing or
    // unreadable file shows up only when the caller uses it. The default is looked up only when
    // needed, so a failing lookup cannot disturb a call that names its file.
    if (config_file) return config_file;
    ost::Result<fs::path> found = ostrel32::config::default_config_path();
    if (!found) {
        err << fmt::format("Error: {}\n", found.error().message);
        return std::nullopt;
    }
    return *found;
}

// Serializes completely before printing, so on failure nothing reaches the out stream and a
// program reading it never gets half an object.
int print_config(const Config& config, std::ostream& out, std::ostream& err) {
    ost::Result<std::string> json = ostrel32::config::config_to_pretty_json(config);
    if (!json) {
        err << fmt::format("Error serializing config: {}\n", json.error().message);
        return exit_failure;
    }
    out << *json << '\n';
    return exit_success;
}

void print_permission_error(const std::string& message, std::ostream& err) {
    err << fmt::format("Permission error: {}\n", message);
    err << "Try running this command with administrator privileges.\n";
}

// Hands both optional paths on unresolved, unlike read_config and configure, which settle the
// target through target_path first.
int autoconfigure(bool flatten, const std::optional<fs::path>& config_file,
                  const std::optional<fs::path>& config_template, std::ostream& out, std::ostream& err) {
    ost::Result<void, ConfigError> done =
        ostrel32::config::run_autoconfigure(flatten, config_file, config_template, out);
    if (done) {
        out << "Autoconfiguration completed successfully.\n";
        return exit_success;
    }
    const ConfigError& e = done.error();
    // There is no default case: a kind added to ConfigError without a case here would still return
    // exit_failure, but with no message.
    switch (e.kind) {
        case ConfigError::PermissionDenied: print_permission_error(e.message, err); break;
        case ConfigError::Driver: err << fmt::format("CAN library error: {}\n", e.message); break;
        case ConfigError::Message:
        case ConfigError::Io: err << fmt::format("Error: {}\n", e.message); break;
    }
    return exit_failure;
}

int enumerate_devices(std::ostream& out, std::ostream& err) {
    ost::Result<std::vector<ostrel32::config::Device>> channels = ostrel32::config::enumerate_channels(true);
    if (!channels) {
        err << fmt::format("Error: {}\n", channels.error().message);
        return exit_failure;
    }
    // Only the device list is filled in; the rest of the Config keeps its defaults. Using a Config
    // gives the output the same form as that of read-config.
    Config config;
    config.devices = ostrel32::config::group_channels(std::move(*channels));
    return print_config(config, out, err);
}

int read_config(const std::optional<fs::path>& config_file, std::ostream& out, std::ostream& err) {
    const std::optional<fs::path> path = target_path(config_file, err);
    if (!path) return exit_failure;
    ost::Result<Config> config = ostrel32::config::read_config(*path);
    if (!config) {
        err << fmt::format("Error: {}\n", config.error().message);
        return exit_failure;
    }
    return print_config(*config, out, err);
}

// The whole text of the JSON file `file`; on failure the reason is on `err`.
std::optional<std::string> read_json_file(const fs::path& file, std::ostream& err) {
    // Streams carry no reason for a failed open, so errno is cleared first and read afterwards. A
    // value left from an earlier call would otherwise be reported; if it is still 0 on failure,
    // EIO stands in.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Tests the input stream, not the text stream. An empty file makes the insertion set the fail
    // state of the text stream only, so it comes back as an empty string, and judging it is left
    // to the JSON parser.
    if (!in || in.bad()) {
        const std::error_code why(errno != 0 ? errno : EIO, std::generic_category());
        const auto u8 = file.u8string();
        err << fmt::format("Error: Failed to read {}: {}\n", std::string(u8.begin(), u8.end()), why.message());
        return std::nullopt;
    }
    return std::move(text).str();
}

int configure(const std::string& json, const std::optional<fs::path>& config_file,
              const std::optional<fs::path>& config_template, std::ostream& out, std::ostream& err) {
    out << fmt::format("Parsing config from JSON: {}\n", json);
    out.flush();  // the echo comes first, whatever follows
    // Parsing comes before the target is resolved and written, so malformed JSON ends the command
    // before write_config is reached.
    ost::Result<Config> config = ostrel32::config::parse_config_json(json);
    if (!config) {
        err << fmt::format("Error parsing config JSON: {}\n", config.error().message);
        return exit_failure;
    }
    const std::optional<fs::path> path = target_path(config_file, err);
    if (!path) return exit_failure;
    ost::Result<void, ConfigError> written = ostrel32::config::write_config(*config, *path, config_template);
    if (!written) {
        if (written.error().kind == ConfigError::PermissionDenied) {
            print_permission_error(written.error().message, err);
        } else {
            err << fmt::format("Error: {}\n", written.error().message);
        }
        return exit_failure;
    }
    out << "Configuration written successfully.\n";
    return exit_success;
}

// The arguments must not include the program name, since the parser would treat it as one more
// argument.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app("Ostrel RP1210 configuration tool", "setup_library");
    // Must precede the add_subcommand calls: a subcommand takes over its parent's formatter when
    // it is created, so configure would otherwise miss the long help.
    app.formatter(std::make_shared<HelpFormatter>());
    // Zero subcommands is accepted by the parser, so a bare call gets through to the message at
    // the end of run and returns exit_failure, not exit_usage.
    app.require_subcommand(0, 1);

    // The parser keeps references to these strings and fills them during parse, so they have to
    // live at least until then.
    std::string config_file_text, config_template_text;
    CLI::Option* config_file_option =
        app.add_option("--config-file", config_file_text,
                       "Path to the .ini file to edit (defaults to %SystemRoot%\\ostrel32.ini)")
            ->type_name("FILE");
    CLI::Option* config_template_option =
        app.add_option("--config-template", config_template_text,
                       "Template .ini file to use when the output file does not exist yet")
            ->type_name("CONFIG_TEMPLATE");

    CLI::App* autoconfigure_command = app.add_subcommand(
        "autoconfigure", "Detect connected Ostrel devices and update the RP1210 INI file automatically");
    bool flatten = false;
    autoconfigure_command->add_flag("--flatten", flatten,
                                    "Configure each channel as its own device instead of multi-channel devices");

    CLI::App* enumerate_command = app.add_subcommand("enumerate-devices", "List connected Ostrel devices as JSON");
    CLI::App* read_command = app.add_subcommand(
        "read-config", "Read all configurable settings from the configuration file and print them as a JSON object to stdout");

    CLI::App* configure_command =
        app.add_subcommand("configure", "Write a JSON Config object to the configuration file");
    std::string config_json, json_file_text;
    CLI::Option* json_option =
        configure_command->add_option("config_json", config_json, "JSON Config object to write")->type_name("JSON");
    // For callers whose JSON is longer than a command line may be (the window program's
    // save with administrator rights): the JSON is read from a file.
    CLI::Option* json_file_option =
        configure_command->add_option("--json-file", json_file_text, "File holding the JSON Config object to write, in place of JSON")
            ->type_name("FILE")
            ->excludes(json_option);

    // The parser takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
        // Neither source of JSON can be marked as required, because either one will do. The check
        // is made inside the try block so that its error is reported like any other usage error.
        if (configure_command->parsed() && json_option->count() == 0 && json_file_option->count() == 0) {
            throw CLI::RequiredError("JSON or --json-file");
        }
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        // Help requests also arrive as a ParseError, with the library's success code, and so
        // return exit_success. Every other library code is folded into exit_usage.
        return code == static_cast<int>(CLI::ExitCodes::Success) ? exit_success : exit_usage;
    }

    const std::optional<fs::path> config_file = optional_path(config_file_option, config_file_text);
    const std::optional<fs::path> config_template = optional_path(config_template_option, config_template_text);

    if (autoconfigure_command->parsed()) return autoconfigure(flatten, config_file, config_template, out, err);
    if (enumerate_command->parsed()) return enumerate_devices(out, err);
    if (read_command->parsed()) return read_config(config_file, out, err);
    if (configure_command->parsed()) {
        // At most one source is present here, as the parser rejects both together, so the order of
        // this test does not matter.
        if (json_file_option->count() != 0) {
            const std::optional<std::string> json = read_json_file(to_path(json_file_text), err);
            if (!json) return exit_failure;
            return configure(*json, config_file, config_template, out, err);
        }
        return configure(config_json, config_file, config_template, out, err);
    }
    err << "No command specified. Use --help for usage information.\n";
    return exit_failure;
}

}  // namespace

// bad_alloc is caught ahead of its base std::exception and reported with a fixed text, which needs
// no string to be built when memory is short.
int cli_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        return run(args, out, err);
    } catch (const std::bad_alloc&) {
        err << "Error: out of memory\n";
    } catch (const std::exception& e) {
        err << "Error: " << e.what() << '\n';
    }
    return exit_failure;
}

}  // namespace ostedit_cli
