#pragma once
// The window program's back end: the two guarded states (the session record and the
// editable configuration), the set-up hook with its two start-up tasks, and the page's
// commands with the events that report each change.
//
// Lock order: an operation that needs both states takes the configuration lock first and
// the session lock second, and releases them the other way round. A lock is held while
// the state is read or changed and while the events reporting the change are sent.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "config/records.hpp"
#include "ostedit/externals.hpp"
#include "ostedit/guarded.hpp"
#include "ostedit/host.hpp"
#include "ostedit/records.hpp"
#include "platform/result.hpp"

namespace ostedit {

class Backend {
public:
    // `err` receives the start-up tasks' failure lines (standard error in the program).
    Backend(Externals& externals, std::ostream& err);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // The set-up hook: creates the session state and the empty configuration state, then
    // starts the version probe and the load of the default INI file on the host's worker
    // threads without waiting for them. The host must outlive every task it runs.
    ost::Status setup(Host& host);

    // The command dispatcher. Runs the command `name` with the JSON object `args` and
    // answers through `reply`: at once on the calling thread, except get_session_data,
    // which runs and answers on a worker thread. Unknown names and missing or ill-typed
    // arguments are refused before any command runs.
    void invoke(std::string_view name, const Json& args, Reply reply);

    // Sets the session's configInfo for `path` (replacing any earlier one) and loads the
    // file; answers the load's error text.
    ost::Status open_config_file(const std::string& path);

    // Reads the library versions and stores them in the session, sending
    // "session-data-changed"; answers the RP1210 library's version text.
    ost::Result<std::string> refresh_api_info();

    // The start-up tasks; they report failures on the error stream only.
    void read_dll_version_task();
    void load_default_config_task();

private:
    struct States;
    using ConfigAccess = Guarded<ostrel32::config::Config>::Access;
    using SessionAccess = Guarded<SessionData>::Access;

    CommandResult dispatch(std::string_view name, const Json& args);

    ost::Result<ConfigAccess> lock_config();
    ost::Result<SessionAccess> lock_session();
    void emit(std::string_view name, const Json& payload);
    // Marks the session modified (when it has a file) and sends "session-data-changed".
    ost::Status mark_modified();
    void report(const std::string& line);

    CommandResult add_device(const ostrel32::config::Device& device);
    CommandResult get_devices();
    CommandResult remove_device(std::uint64_t index);
    CommandResult update_device(std::uint64_t index, const ostrel32::config::Device& device);
    CommandResult reorder_device(std::uint64_t src_index, std::uint64_t dest_index);
    CommandResult get_debug_config();
    CommandResult update_debug_config(const ostrel32::config::DebugConfig& debug);
    CommandResult autoconfigure_devices();
    CommandResult scan_for_devices();
    CommandResult load_config();
    CommandResult save_config();
    CommandResult get_session_data();
    CommandResult open_document(std::string_view name);

    Externals& externals_;
    std::ostream& err_;
    std::mutex err_mutex_;
    Host* host_ = nullptr;
    std::unique_ptr<States> states_;
};

}  // namespace ostedit
