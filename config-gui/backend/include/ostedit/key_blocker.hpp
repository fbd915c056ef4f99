#pragma once
// The keys whose default handling the window keeps from the web view: the key groups of
// the key blocker (find, caret browsing, developer tools, downloads, focus move, reload,
// view source, open, print), its two further shortcuts, and the zoom keys. The page's own
// shortcuts (save, close) are not among them.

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
