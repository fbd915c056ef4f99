#pragma once
// The keys whose default handling the window keeps from the web view: find, caret
// browsing, developer tools, downloads, reload, view source, open, print, Shift+F3,
// Shift+Escape and the zoom keys. The page's own shortcuts (save, close) are not among
// them, nor are Tab and Shift+Tab: keyboard users move the focus both ways through the
// page with them (the view is the window's only widget, so the focus never leaves it).

#include <string_view>

namespace ostedit {

struct KeyPress {
    // The key's name in lower case as the toolkit names it: "f5", "r", "tab",
    // "iso_left_tab", "plus", "equal", "minus", "0", "kp_add", ...
    std::string_view key;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
};

// Whether `press` is one of the blocked keys.
bool blocks_key(const KeyPress& press);

}  // namespace ostedit
