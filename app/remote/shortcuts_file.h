// Shortcuts.ini: the host's own key combinations for the board's global shortcuts, an optional
// file beside Config.ini that the board only reads. One section, one line a shortcut:
//
//   [Shortcuts]
//   effect-14=CTRL+ALT+KP_4
//   pause=Ctrl+Alt+space
//
// The ids are the ones the desktop knows the board's actions by (shortcutIds()); the
// combinations are in the grammar of shortcut_trigger.h. Section and key names match without
// regard to case, blanks around names and values are ignored, lines starting with ';' or '#'
// are comments, and other sections are ignored. A line that cannot be used is skipped and
// said in problems; the rest are kept.
//
// Threads: any.
#pragma once

#include "remote/shortcut_trigger.h"

#include <string>
#include <string_view>
#include <vector>

namespace clapdeck {

// "effect-1" .. "effect-49", "pause", "stop", in that order.
const std::vector<std::string>& shortcutIds();

struct ShortcutBinding {
    std::string id;
    ShortcutTrigger trigger;
};

struct ShortcutsFile {
    std::vector<ShortcutBinding> bindings; // in the file's order
    std::vector<std::string> problems; // one line each, naming the file's line
};

// The bindings in a Shortcuts.ini text.
ShortcutsFile parseShortcuts(std::string_view text);

// The bindings in the file at path (bytes, as the file system takes them): none, and no
// problem, when there is no such file.
ShortcutsFile readShortcutsFile(const std::string& path);

} // namespace clapdeck
