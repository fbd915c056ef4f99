#pragma once
// The window framework on Linux: a GTK window whose one content is a WebKit web view
// showing the page. The page's files come from the program's own URI scheme over the
// installed page; the page reaches the back end through a script message handler and is
// answered through script evaluation.

#include <filesystem>

#include "ostedit/application.hpp"

namespace ostedit {

struct WindowSettings {
    // The built page, installed beside the program.
    std::filesystem::path page_directory;
    // Where the settings store keeps its files; empty: the user's data directory, in a
    // folder named by the application identifier.
    std::filesystem::path store_directory;
    // Lets a WebDriver session drive the window (for tests).
    bool automation = false;
};

// The settings of the installed program: the page in the folder "page" beside it.
WindowSettings installed_window_settings();

class GtkFramework : public Framework {
public:
    explicit GtkFramework(WindowSettings settings) : settings_(std::move(settings)) {}

    // Fails without a display; otherwise runs until the window is closed.
    ost::Status run(const Application& application, const AppContext& context) override;

private:
    WindowSettings settings_;
};

}  // namespace ostedit
