/*
 * Describes the configuration window and runs the application from start to exit code. run wires
 * the framework's set-up hook and command handler to one Backend, has the context built from
 * application_config on a separate thread, joins that thread and only then enters the framework's
 * loop. The Backend lives on run's stack and the hooks refer to it, so it must outlast the loop. A
 * failure on the way is written to err and answered with the fatal exit code.
 */
#include "ostedit/application.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "ostedit/backend.hpp"
#include "platform/thread.hpp"

namespace ostedit {

namespace {

constexpr int fatal_exit_code = 101;
// The stack of the thread that builds the context.
constexpr std::size_t context_stack_size = std::size_t{8} << 20;

// Builds the context; a failure is answered as a text.
ost::Result<AppContext> build_context() {
    try {
        return AppContext{application_config()};
    } catch (const std::exception& e) {
        return ost::fail(-1, e.what());
    }
}

}  // namespace

AppConfig application_config() {
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Ostrel RP1210 Configuration Tool";
    main.width = 800;
    main.height = 600;
    // The minimum equals the starting size, so the window can grow but not be made smaller than
    // 800 by 600.
    main.min_width = 800;
    main.min_height = 600;
    main.decorations = false;
    main.file_drop = false;
    main.permissions = {"core",          "window.close",      "window.minimize", "window.maximize",
                        "window.restore", "window.drag",       "dialog",          "opener",
                        "opener.web",    "opener.mail",       "opener.phone",    "store"};

    AppConfig config;
    config.product_name = "Ostrel RP1210 Configuration Tool";
    config.version = "6.1.0";
    config.identifier = "com.ostrel.rp1210-config";
    config.windows.push_back(std::move(main));
    // Scripts load only from the application's own files and inline script is refused, while
    // inline styles are allowed. The page's requests may go only to ipc: addresses.
    config.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
        "connect-src ipc:";
    return config;
}

int run(Framework& framework, Externals& externals, std::ostream& err) {
    Backend backend(externals, err);

    Application application;
    application.plugins = {Plugin::Opener, Plugin::Store, Plugin::Dialog, Plugin::KeyBlocker};
    application.setup = [&backend](Host& host) { return backend.setup(host); };
    application.invoke_handler = [&backend](std::string_view name, const Json& args, Reply reply) {
        backend.invoke(name, args, std::move(reply));
    };

    // The context is built on a thread of its own, which ends before the loop starts.
    std::optional<ost::Result<AppContext>> built;
    ost::Result<platform::Thread> builder = platform::start_thread(
        "ostedit-context", context_stack_size, [&built] { built.emplace(build_context()); });
    if (!builder) {
        err << fmt::format("fatal error: failed to start the context thread: {}\n", builder.error().message);
        return fatal_exit_code;
    }
    builder->join();
    // Read only after the join, since the thread writes it. An empty optional means the task left
    // no result; a filled one may still hold build_context's error.
    if (!built || !*built) {
        err << fmt::format("error while building the application context: {}\n",
                           built ? built->error().message : std::string("no result"));
        return fatal_exit_code;
    }

    ost::Status ran = framework.run(application, **built);
    if (!ran) {
        err << fmt::format("fatal error while running the application: {}\n", ran.error().message);
        return fatal_exit_code;
    }
    return 0;
}

}  // namespace ostedit
