// ostedit: the configuration window program. On Linux it shows its window; with
// --line-host (and on Windows, where the window is not built) the page's messages arrive on
// standard input and its answers and events leave on standard output, one JSON message per
// line, and whatever else the process prints goes to standard error. --automation lets a
// WebDriver session drive the window (for tests).

#include <iostream>
#include <string_view>

#include "ostedit/application.hpp"
#include "ostedit/line_host.hpp"
#include "ostedit/os_services.hpp"
#include "ostedit/system_externals.hpp"
#ifdef OSTEDIT_WINDOW
#include "ostedit/gtk_framework.hpp"
#endif

namespace {

constexpr int usage_exit_code = 2;

struct Options {
    bool line_host = false;
    bool automation = false;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
#ifndef OSTEDIT_WINDOW
        options.line_host = true;
#endif
        for (int i = 1; i < argc; ++i) {
            const std::string_view argument = argv[i];
            if (argument == "--line-host") {
                options.line_host = true;
            } else if (argument == "--automation") {
                options.automation = true;
            } else {
                std::cerr << "usage: ostedit [--line-host] [--automation]\n";
                return usage_exit_code;
            }
        }
        if (options.line_host) {
            std::ostream& page = ostedit::reserve_standard_output();
            ostedit::SystemExternals externals(ostedit::system_externals_settings());
            ostedit::LineFramework framework(std::cin, page);
            return ostedit::run(framework, externals, std::cerr);
        }
#ifdef OSTEDIT_WINDOW
        ostedit::SystemExternals externals(ostedit::system_externals_settings());
        ostedit::WindowSettings settings = ostedit::installed_window_settings();
        settings.automation = options.automation;
        ostedit::GtkFramework framework(std::move(settings));
        return ostedit::run(framework, externals, std::cerr);
#endif
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "fatal error: " << e.what() << '\n';
        return 101;
    }
}
