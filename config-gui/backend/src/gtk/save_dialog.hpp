#pragma once
// The native save dialog of the page's Browse button.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "ostedit/records.hpp"

namespace ostedit::gtk {

// Opens a save dialog over `parent` with the page's options ({"title", "filters": [{"name",
// "extensions"}], "defaultPath"}) and calls `done` once, with the chosen path or nothing
// when the dialog was cancelled. Returns at once.
void show_save_dialog(GtkWindow* parent, const Json& options, std::function<void(std::optional<std::string>)> done);

}  // namespace ostedit::gtk
