/*
 * Turns a key combination written as text into a modifier mask plus an X keysym, and back again.
 * parseTrigger cuts the text at the '+' signs: a part with a '+' after it has to be a modifier,
 * the last part has to be a key, and the first part that fails ends the parse with an error and no
 * trigger. Parsing and formatting share one modifier table, but formatting uses only its leading
 * entries.
 */
#include "remote/shortcut_trigger.h"

#include <X11/Xlib.h>

#include <array>
#include <cctype>
#include <utility>

namespace clapdeck {
namespace {

struct ModifierName {
    std::string_view name;
    ShortcutTrigger::Modifier bit;
};

// The grammar's names first (in the order formatTrigger writes them), then the spellings
// people write by habit.
constexpr std::array kModifierNames{
    ModifierName{"SHIFT", ShortcutTrigger::kShift},
    ModifierName{"CTRL", ShortcutTrigger::kCtrl},
    ModifierName{"ALT", ShortcutTrigger::kAlt},
    ModifierName{"LOGO", ShortcutTrigger::kLogo},
    ModifierName{"CONTROL", ShortcutTrigger::kCtrl},
    ModifierName{"SUPER", ShortcutTrigger::kLogo},
};
// formatTrigger stops after this many entries. Running on into the aliases would write a bit
// twice: kCtrl would give "CTRL+CONTROL+".
constexpr std::size_t kGrammarNames = 4;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast matters because toupper is undefined for negative values, which bytes above 127
        // become where char is signed.
        if (std::toupper(static_cast<unsigned char>(a[i]))
            != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<ShortcutTrigger::Modifier> modifierNamed(std::string_view name)
{
    for (const ModifierName& modifier : kModifierNames) {
        if (equalsIgnoringCase(name, modifier.name))
            return modifier.bit;
    }
    return std::nullopt;
}

// The keysym a key name stands for. A single letter names its key whatever its case (the
// shifted letter is the same key, and Shift is a modifier of its own here).
unsigned long keysymNamed(std::string_view name)
{
    // XStringToKeysym needs a terminating NUL, which a string_view does not promise, hence the
    // copy. Names longer than one character keep their case, since Xlib tells upper from lower.
    std::string text(name);
    if (text.size() == 1)
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    const KeySym keysym = XStringToKeysym(text.c_str());
    return keysym == NoSymbol ? 0 : keysym;
}

ParsedTrigger failure(std::string error)
{
    return {std::nullopt, std::move(error)};
}

} // namespace

ParsedTrigger parseTrigger(std::string_view text)
{
    ShortcutTrigger trigger;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        // At the last part plus is npos, so the length overshoots and substr stops at the end of
        // the text. "LOGO+F13" gives "LOGO" from 0, then "F13" from 5; "CTRL+" gives an empty
        // second part, which is refused.
        const std::string_view part = text.substr(start, plus - start);
        if (part.empty())
            return failure(text.empty() ? "no key" : "an empty part between '+'");
        if (plus == std::string_view::npos) {
            trigger.keysym = keysymNamed(part);
            if (trigger.keysym == 0)
                return failure("no key is named " + std::string(part));
            return {trigger, {}};
        }
        const std::optional<ShortcutTrigger::Modifier> modifier = modifierNamed(part);
        if (!modifier)
            return failure("no modifier is named " + std::string(part));
        // Bits are compared, not spellings, so "CTRL+CONTROL+a" is refused too.
        if ((trigger.modifiers & *modifier) != 0)
            return failure(std::string(part) + " given twice");
        trigger.modifiers |= *modifier;
        start = plus + 1;
    }
}

std::string formatTrigger(const ShortcutTrigger& trigger)
{
    std::string text;
    for (std::size_t i = 0; i < kGrammarNames; ++i) {
        if ((trigger.modifiers & kModifierNames[i].bit) != 0) {
            text += kModifierNames[i].name;
            text += '+';
        }
    }
    // Xlib returns null for a keysym without a name, and appending a null pointer would be
    // undefined.
    const char* name = XKeysymToString(trigger.keysym);
    text += name ? name : "";
    return text;
}

} // namespace clapdeck
