// The back end's states, set-up hook, start-up tasks and command dispatcher.

#include "ostedit/backend.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/device_config.hpp"
#include "platform/utf8.hpp"

namespace ostedit {

namespace fs = std::filesystem;
using ostrel32::config::Config;
using ostrel32::config::DebugConfig;
using ostrel32::config::Device;

// The state shared by the commands and the start-up tasks, each half behind its own lock. Code
// that needs both takes config first and session second, as load_config does, and as mark_modified
// does when its caller holds config. Taking them the other way round could deadlock.
struct Backend::States {
    Guarded<SessionData> session{SessionData{}};
    Guarded<Config> config{Config{}};
};

namespace {

// A path of the system as UTF-8 text; the empty text when it has no such form.
std::string path_text(const fs::path& path) {
    // u8string can throw when the system's path does not convert to Unicode, and on systems with
    // byte paths it can hand back ill-formed UTF-8 without complaint, hence both the catch and the
    // validity check.
    try {
        const std::u8string u8 = path.u8string();
        std::string text(u8.begin(), u8.end());
        return platform::utf8::valid(text) ? text : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// Whether the file system can report metadata for `path_text` (any kind of entry).
bool path_exists(const std::string& text) {
    std::error_code ec;
    // The text goes through u8string so that it is read as UTF-8 on every platform, not in the
    // Windows code page. With ec, a failed query answers false instead of throwing.
    const fs::file_status status = fs::status(fs::path(std::u8string(text.begin(), text.end())), ec);
    return !ec && fs::exists(status);
}

// The arguments of one command, read as the framework reads them: a missing or ill-typed
// argument is refused with the framework's own message.
class Arguments {
public:
    // Keeps a view of the command name and a reference to args, so it must not outlive the call it
    // is made for.
    Arguments(std::string_view command, const Json& args) : command_(command), args_(args) {}

    ost::Result<std::uint64_t> index(const char* key) const {
        auto value = find(key);
        if (!value) return ost::fail(std::move(value).error());
        const Json& v = **value;
        // The JSON library keeps signed and unsigned integers apart, so a non-negative signed
        // value is accepted too. 3 passes, while -1, 3.0 and a quoted 3 are refused with the value
        // in the message.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return invalid(key, fmt::format("expected an unsigned integer, found {}", v.dump()));
    }

    ost::Result<Device> device(const char* key) const {
        auto value = find(key);
        if (!value) return ost::fail(std::move(value).error());
        // The value is turned back into text so that the configuration library's own parser
        // decides what a valid device is; its message becomes the reason in the refusal.
        auto device = ostrel32::config::parse_device_json((*value)->dump());
        if (!device) return invalid(key, device.error().message);
        return device;
    }

    ost::Result<DebugConfig> debug_config(const char* key) const {
        auto value = find(key);
        if (!value) return ost::fail(std::move(value).error());
        auto debug = ostrel32::config::parse_debug_config_json((*value)->dump());
        if (!debug) return invalid(key, debug.error().message);
        return debug;
    }

private:
    ost::Result<const Json*> find(const char* key) const {
        if (!args_.is_object()) return invalid(key, "the arguments are not a JSON object");
        const auto it = args_.find(key);
        if (it == args_.end()) {
            return ost::fail(-1, fmt::format("Command {} is missing the argument {}", command_, key));
        }
        // Points into args_ and copies nothing, so it is valid only as long as the caller's
        // arguments are.
        return &*it;
    }

    ost::Unexpected<ost::Error> invalid(const char* key, const std::string& problem) const {
        return ost::fail(-1, fmt::format("Invalid argument {} of command {}: {}", key, command_, problem));
    }

    std::string_view command_;
    const Json& args_;
};

}  // namespace

Backend::Backend(Externals& externals, std::ostream& err) : externals_(externals), err_(err) {}

// Defined here, where States is complete, because destroying the pointer to it needs the full
// type.
Backend::~Backend() = default;

ost::Status Backend::setup(Host& host) {
    // states_ doubles as the set-up flag, so a second call is refused before it could replace
    // states that tasks still use. host_ and states_ are filled before the first spawn, as the
    // tasks need both.
    if (states_) return ost::fail(-1, "The application is set up already");
    host_ = &host;
    states_ = std::make_unique<States>();
    // Neither task is awaited: the window shows while they run.
    if (auto started = host.spawn([this] { read_dll_version_task(); }); !started) {
        // A task that cannot be started is only reported; set-up still succeeds and the window
        // opens without its data.
        report(fmt::format("Error reading DLL version: {}", started.error().message));
    }
    if (auto started = host.spawn([this] { load_default_config_task(); }); !started) {
        report(fmt::format("Error loading config file: {}", started.error().message));
    }
    return {};
}

// Called from set-up and from the spawned tasks, so the mutex keeps lines of different threads
// from mixing.
void Backend::report(const std::string& line) {
    std::lock_guard lock(err_mutex_);
    err_ << line << '\n';
    err_.flush();
}

void Backend::read_dll_version_task() {
    ost::Result<std::string> version = refresh_api_info();
    if (!version) report(fmt::format("Error reading DLL version: {}", version.error().message));
}

void Backend::load_default_config_task() {
    std::string path;
    // When no default path is found, path stays empty and the load is still tried, so the session
    // gets its config_info and the failure is reported.
    if (ost::Result<fs::path> found = ostrel32::config::default_config_path()) path = path_text(*found);
    ost::Status loaded = open_config_file(path);
    if (!loaded) report(fmt::format("Error loading config file: {}", loaded.error().message));
}

ost::Status Backend::open_config_file(const std::string& path) {
    {
        // The scope ends the session lock before load_config runs, which takes config and then
        // session itself. Holding it across that call would break the lock order.
        auto session = lock_session();
        if (!session) return ost::fail(std::move(session).error());
        ConfigInfo info;
        info.config_file = path;
        info.exists = path_exists(path);
        (**session).config_info = std::move(info);
    }
    CommandResult loaded = load_config();
    if (!loaded) return ost::fail(std::move(loaded).error());
    return {};
}

ost::Result<std::string> Backend::refresh_api_info() {
    std::optional<std::string> dll = externals_.read_rp1210_dll_version();
    if (!dll) return ost::fail(-1, "Failed to read RP1210 version");
    // Both versions are read before the session is locked, so loading a library does not hold up
    // get_session_data.
    const std::uint32_t driver = externals_.driver_version();
    // The major number is in bits 15 to 8 and the minor below it: 0x0602 gives 6.2 and 0x010A
    // gives 1.10. Higher bits are dropped.
    ApiInfo info{*dll, fmt::format("{}.{}", (driver >> 8) & 0xFF, driver & 0xFF)};

    auto session = lock_session();
    if (!session) return ost::fail(std::move(session).error());
    (**session).api_info = std::move(info);
    emit("session-data-changed", to_json(**session));
    return *dll;
}

// Needs a finished set-up, since states_ is used unchecked: invoke tests it for the commands, and
// setup fills it before starting the tasks. The answered access keeps the lock until it is
// destroyed.
ost::Result<Backend::ConfigAccess> Backend::lock_config() {
    auto access = states_->config.lock();
    if (!access) return ost::fail(-1, fmt::format("Failed to lock config state: {}", access.error().message));
    return access;
}

ost::Result<Backend::SessionAccess> Backend::lock_session() {
    auto access = states_->session.lock();
    if (!access) return ost::fail(-1, fmt::format("Failed to lock session data: {}", access.error().message));
    return access;
}

void Backend::emit(std::string_view name, const Json& payload) {
    host_->emit(name, payload);  // a failed send changes nothing
}

// Locks the session itself, so a caller may hold config but not the session. With no config_info
// there is nothing to mark, yet the event is still sent.
ost::Status Backend::mark_modified() {
    auto session = lock_session();
    if (!session) return ost::fail(std::move(session).error());
    SessionData& data = **session;
    if (data.config_info) data.config_info->modified = true;
    emit("session-data-changed", to_json(data));
    return {};
}

void Backend::invoke(std::string_view name, const Json& args, Reply reply) {
    if (!states_) {
        reply(ost::fail(-1, "The application is not set up"));
        return;
    }
    if (name == "get_session_data") {
        // Served on a worker thread, so the page's request does not wait for the main one.
        auto shared_reply = std::make_shared<Reply>(std::move(reply));
        // Both the task and the failure branch below need the reply, hence the shared pointer. The
        // reply is called outside the try, so an exception in it is not taken for a failed
        // command.
        ost::Status started = host_->spawn([this, shared_reply] {
            CommandResult result = [this]() -> CommandResult {
                try {
                    return get_session_data();
                } catch (const std::exception& e) {
                    return ost::fail(-1, fmt::format("Command get_session_data failed: {}", e.what()));
                }
            }();
            (*shared_reply)(std::move(result));
        });
        if (!started) (*shared_reply)(ost::fail(std::move(started).error()));
        return;
    }
    // The other commands run on the calling thread. The lambda gathers every outcome, a thrown
    // standard exception included, into one result, so the reply has a single call below.
    CommandResult result = [&]() -> CommandResult {
        try {
            return dispatch(name, args);
        } catch (const std::exception& e) {
            // Whatever lock the command held is broken now.
            return ost::fail(-1, fmt::format("Command {} failed: {}", name, e.what()));
        }
    }();
    reply(std::move(result));
}

// Reads a command's arguments before running it, so a refused argument changes no state.
// get_session_data is absent because invoke answers it first.
CommandResult Backend::dispatch(std::string_view name, const Json& args) {
    const Arguments arguments(name, args);
    if (name == "add_device") {
        auto device = arguments.device("device");
        if (!device) return ost::fail(std::move(device).error());
        return add_device(*device);
    }
    if (name == "get_devices") return get_devices();
    if (name == "remove_device") {
        auto index = arguments.index("index");
        if (!index) return ost::fail(std::move(index).error());
        return remove_device(*index);
    }
    if (name == "update_device") {
        auto index = arguments.index("index");
        if (!index) return ost::fail(std::move(index).error());
        auto device = arguments.device("device");
        if (!device) return ost::fail(std::move(device).error());
        return update_device(*index, *device);
    }
    if (name == "reorder_device") {
        auto src = arguments.index("srcIndex");
        if (!src) return ost::fail(std::move(src).error());
        auto dest = arguments.index("destIndex");
        if (!dest) return ost::fail(std::move(dest).error());
        return reorder_device(*src, *dest);
    }
    if (name == "get_debug_config") return get_debug_config();
    if (name == "update_debug_config") {
        auto debug = arguments.debug_config("debugConfig");
        if (!debug) return ost::fail(std::move(debug).error());
        return update_debug_config(*debug);
    }
    if (name == "autoconfigure_devices") return autoconfigure_devices();
    if (name == "scan_for_devices") return scan_for_devices();
    if (name == "load_config") return load_config();
    if (name == "save_config") return save_config();
    // The page picks a command, not a path: both document names are fixed here.
    if (name == "open_user_guide") return open_document("doc/userguide.html");
    if (name == "open_release_notes") return open_document("ReleaseNotes.txt");
    return ost::fail(-1, fmt::format("Unknown command {}", name));
}

}  // namespace ostedit
