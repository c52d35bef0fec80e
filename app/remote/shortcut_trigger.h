// A global shortcut's key combination in the XDG "shortcuts" grammar the desktops' portals
// take as a preferred trigger: modifiers and one key, joined by '+', e.g. "CTRL+ALT+KP_4" or
// "LOGO+F13". Modifier names match without regard to case ("Ctrl+Alt+KP_4" is the same); the
// key is an X keysym name ("KP_4", "space", "F13", "a").
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace clapdeck {

struct ShortcutTrigger {
    // The modifiers held with the key, as bits.
    enum Modifier : unsigned {
        kShift = 1U << 0,
        kCtrl = 1U << 1,
        kAlt = 1U << 2,
        kLogo = 1U << 3,
    };

    unsigned modifiers = 0;
    // The key's X keysym.
    unsigned long keysym = 0;

    bool operator==(const ShortcutTrigger&) const = default;
};

// A trigger read from text, or why the text is not one.
struct ParsedTrigger {
    std::optional<ShortcutTrigger> trigger;
    std::string error;
};

ParsedTrigger parseTrigger(std::string_view text);

// The trigger in the grammar's own spelling: modifiers upper case in a fixed order, then the
// keysym's name ("CTRL+ALT+KP_4").
std::string formatTrigger(const ShortcutTrigger& trigger);

} // namespace clapdeck
