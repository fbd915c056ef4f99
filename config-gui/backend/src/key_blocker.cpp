// The keys kept from the web view.

#include "ostedit/key_blocker.hpp"

namespace ostedit {

namespace {

// One exact combination; a key blocked both with and without Shift needs two rows.
struct Shortcut {
    std::string_view key;
    bool ctrl, shift, alt;
};

// Names are GDK key names in lower case, as on_key_press prepares them; a row with a capital
// letter would never match.
constexpr Shortcut blocked[] = {
    // find
    {"f3", false, false, false}, {"f", true, false, false}, {"g", true, false, false}, {"g", true, true, false},
    // caret browsing
    {"f7", false, false, false},
    // developer tools
    {"i", true, true, false},
    // downloads
    {"j", true, false, false},
    // reload
    {"f5", false, false, false}, {"f5", true, false, false}, {"f5", false, true, false},
    {"r", true, false, false}, {"r", true, true, false},
    // view source
    {"u", true, false, false},
    // open
    {"o", true, false, false},
    // print
    {"p", true, false, false}, {"p", true, true, false},
    // the two further shortcuts
    {"f3", false, true, false}, {"escape", false, true, false},
    // zoom
    {"plus", true, false, false}, {"plus", true, true, false}, {"equal", true, false, false},
    {"equal", true, true, false}, {"minus", true, false, false}, {"0", true, false, false},
    {"kp_add", true, false, false}, {"kp_subtract", true, false, false}, {"kp_0", true, false, false},
};

}  // namespace

// All three modifiers must agree, not only those a row sets: Ctrl+F is blocked, Ctrl+Alt+F is not.
// Ctrl with plus is listed with and without Shift because keyboard layouts differ in how plus is
// typed.
bool blocks_key(const KeyPress& press) {
    for (const Shortcut& s : blocked) {
        if (s.key == press.key && s.ctrl == press.ctrl && s.shift == press.shift && s.alt == press.alt) return true;
    }
    return false;
}

}  // namespace ostedit
