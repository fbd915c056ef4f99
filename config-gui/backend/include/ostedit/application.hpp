#pragma once
// The application as the back end hands it to the window framework: the build-time
// configuration (product, window, content security policy, permissions), the plug-ins in
// the order of registration, the set-up hook and the command dispatcher; and `run`, the
// program's whole life from start-up to the end of the event loop.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ostedit/externals.hpp"
#include "ostedit/host.hpp"
#include "platform/result.hpp"

namespace ostedit {

struct WindowConfig {
    std::string label;
    std::string url;  // the page, from the embedded assets
    std::string title;
    std::uint32_t width = 0, height = 0;  // logical pixels
    std::uint32_t min_width = 0, min_height = 0;
    bool decorations = true;     // off: the page draws its own title bar and buttons
    bool file_drop = true;       // the web view's own handling of dragged files
    std::vector<std::string> permissions;  // what the page may call besides the commands
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // The framework appends its own IPC origin.
    std::string content_security_policy;
};

// The build-time configuration of the program.
AppConfig application_config();

enum class Plugin {
    Opener,      // opens a file or URL with the system's default application
    Store,       // a small JSON key-value store in a file (the page's settings)
    Dialog,      // file dialogs
    KeyBlocker,  // suppresses the web view's default handling of keys (below)
};

// The key blocker's groups and two further shortcuts. The page's own shortcuts are not
// among them, nor is the focus move: Tab and Shift+Tab move the focus through the page.
inline constexpr std::string_view blocked_key_groups[] = {
    "find (F3, Ctrl+F, Ctrl+G, Ctrl+Shift+G)",
    "caret browsing (F7)",
    "developer tools (Ctrl+Shift+I)",
    "downloads (Ctrl+J)",
    "reload (F5, Ctrl+F5, Shift+F5, Ctrl+R, Ctrl+Shift+R)",
    "view source (Ctrl+U)",
    "open (Ctrl+O)",
    "print (Ctrl+P, Ctrl+Shift+P)",
    "context menu"};
inline constexpr std::string_view blocked_shortcuts[] = {"Shift+F3", "Shift+Escape"};

using CommandHandler = std::function<void(std::string_view name, const Json& args, Reply reply)>;

struct Application {
    std::vector<Plugin> plugins;  // in order of registration
    std::function<ost::Status(Host& host)> setup;
    CommandHandler invoke_handler;
};

// What the framework makes of the configuration before it runs: the window and page
// settings as it serves them.
struct AppContext {
    AppConfig config;
};

// The window framework.
class Framework {
public:
    virtual ~Framework() = default;
    // Runs the application: calls its set-up hook once, serves the page's commands on its
    // main thread (the caller's) through the handler, and returns when the event loop
    // ends. Its worker threads are joined before it returns.
    virtual ost::Status run(const Application& application, const AppContext& context) = 0;
};

// Builds and runs the application on `framework`; returns the program's exit code once
// the event loop has ended: 0, or 101 when the context could not be built or the
// framework failed (with a line on `err`).
int run(Framework& framework, Externals& externals, std::ostream& err);

}  // namespace ostedit
