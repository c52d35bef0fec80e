/*
 * Checks how shortcut text becomes key bindings, from the smallest piece up: single combinations
 * through parseTrigger and formatTrigger, whole texts through parseShortcuts, then paths on disk
 * through readShortcutsFile. Each parse hands back what it kept together with messages about what
 * it refused, and the tables compare both sides. The last test leaves text behind and asks
 * shortcutAhead which binding a set of held modifiers points to, using a list of grabs built by
 * hand.
 */
#include "remote/shortcut_trigger.h"
#include "remote/shortcuts_file.h"
#include "remote/x11_key_grabs.h"

#include "files.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace clapdeck {
namespace {

constexpr unsigned kCtrlAlt = ShortcutTrigger::kCtrl | ShortcutTrigger::kAlt;

// ---------------------------------------------------------------------------------------------
// The shortcut grammar

TEST(ShortcutTrigger, ReadsTheGrammarAndRefusesWhatIsNotInIt)
{
    struct Row {
        const char* text;
        std::optional<ShortcutTrigger> expected; // nullopt: refused
        const char* canonical; // formatTrigger of the result
    };
    // Modifier names are read in any case and order, with control and Super as second names, but
    // are printed in one order: ALT+CTRL+KP_4 comes back as CTRL+ALT+KP_4. A letter key is held as
    // its lowercase keysym, so CTRL+A gives XK_a and prints as CTRL+a.
    const Row rows[] = {
        {"CTRL+ALT+KP_4", ShortcutTrigger{kCtrlAlt, XK_KP_4}, "CTRL+ALT+KP_4"},
        {"Ctrl+Alt+KP_4", ShortcutTrigger{kCtrlAlt, XK_KP_4}, "CTRL+ALT+KP_4"},
        {"ALT+CTRL+KP_4", ShortcutTrigger{kCtrlAlt, XK_KP_4}, "CTRL+ALT+KP_4"},
        {"control+alt+KP_4", ShortcutTrigger{kCtrlAlt, XK_KP_4}, "CTRL+ALT+KP_4"},
        {"LOGO+F13", ShortcutTrigger{ShortcutTrigger::kLogo, XK_F13}, "LOGO+F13"},
        {"Super+F13", ShortcutTrigger{ShortcutTrigger::kLogo, XK_F13}, "LOGO+F13"},
        {"SHIFT+CTRL+ALT+LOGO+space",
            ShortcutTrigger{kCtrlAlt | ShortcutTrigger::kShift | ShortcutTrigger::kLogo, XK_space},
            "SHIFT+CTRL+ALT+LOGO+space"},
        {"CTRL+ALT+BackSpace", ShortcutTrigger{kCtrlAlt, XK_BackSpace}, "CTRL+ALT+BackSpace"},
        {"CTRL+A", ShortcutTrigger{ShortcutTrigger::kCtrl, XK_a}, "CTRL+a"},
        {"CTRL+plus", ShortcutTrigger{ShortcutTrigger::kCtrl, XK_plus}, "CTRL+plus"},
        {"F13", ShortcutTrigger{0, XK_F13}, "F13"}, {"", std::nullopt, ""},
        {"CTRL+", std::nullopt, ""}, {"+KP_4", std::nullopt, ""}, {"CTRL++KP_4", std::nullopt, ""},
        {"HYPER+KP_4", std::nullopt, ""}, // not a modifier of the grammar
        {"CTRL+ALT+KP_44", std::nullopt, ""}, // no such key
        {"CTRL+ALT", std::nullopt, ""}, // ALT taken as the key: no key of that name
        {"CTRL+CTRL+KP_4", std::nullopt, ""},
        {"CTRL+ALT+kp_4", std::nullopt, ""}, // keysym names keep their case
    };
    for (const Row& row : rows) {
        const ParsedTrigger parsed = parseTrigger(row.text);
        EXPECT_EQ(parsed.trigger, row.expected) << '"' << row.text << '"';
        // The error text is empty exactly when a trigger came out, so a refusal must give a reason
        // and a success must not.
        EXPECT_EQ(parsed.error.empty(), row.expected.has_value())
            << '"' << row.text << "\": " << parsed.error;
        // Refused rows have no trigger to dereference, so their canonical column is not compared.
        if (parsed.trigger) {
            EXPECT_EQ(formatTrigger(*parsed.trigger), row.canonical) << '"' << row.text << '"';
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shortcuts.ini

TEST(ShortcutIds, AreTheEffectsThenPauseAndStop)
{
    const std::vector<std::string>& ids = shortcutIds();
    // Stops the test on a wrong size, before the lookups by position. Effect n sits at index n -
    // 1, so 49 effects fill 0 to 48 and the two commands follow.
    ASSERT_EQ(ids.size(), 51U);
    EXPECT_EQ(ids.front(), "effect-1");
    EXPECT_EQ(ids.at(48), "effect-49");
    EXPECT_EQ(ids.at(49), "pause");
    EXPECT_EQ(ids.at(50), "stop");
}

struct FileRow {
    const char* name;
    const char* text;
    std::vector<std::string> ids; // the bindings kept, in order
    std::vector<int> problemLines; // the lines said to be skipped
};

// Reads the number that follows the first space of each message; stoi stops at the first character
// after the digits. A message without a number there makes stoi throw, which fails the test.
std::vector<int> problemLines(const ShortcutsFile& file)
{
    std::vector<int> lines;
    for (const std::string& problem : file.problems)
        lines.push_back(std::stoi(problem.substr(problem.find(' ') + 1)));
    return lines;
}

TEST(ShortcutsFile, KeepsTheGoodLinesAndSaysWhichOnesItSkips)
{
    const FileRow rows[] = {
        {"one binding", "[Shortcuts]\neffect-14=Ctrl+Alt+KP_4\n", {"effect-14"}, {}},
        {"blanks, CRLF, case of names",
            "  [ shortcuts ]  \r\n  EFFECT-1 =  CTRL+ALT+KP_1 \r\nPause=CTRL+ALT+space\r\n",
            {"effect-1", "pause"}, {}},
        {"comments and other sections",
            "; mine\n[Other]\neffect-2=CTRL+ALT+KP_2\n[Shortcuts]\n# note\nstop=CTRL+ALT+KP_0\n",
            {"stop"}, {}},
        {"no section", "effect-3=CTRL+ALT+KP_3\n", {}, {}},
        {"unknown ids",
            "[Shortcuts]\neffect-0=CTRL+KP_0\neffect-50=CTRL+KP_5\nplay=CTRL+KP_6\n"
            "effect-07=CTRL+KP_7\neffect-8=CTRL+KP_8\n",
            {"effect-8"}, {2, 3, 4, 5}},
        {"bad combinations",
            "[Shortcuts]\neffect-1=CTRL+ALT+KP_1\neffect-2=HYPER+KP_2\neffect-3=\n"
            "effect-4=CTRL+ALT+KP_4\n",
            {"effect-1", "effect-4"}, {3, 4}},
        {"a line without =", "[Shortcuts]\neffect-1 CTRL+ALT+KP_1\nstop=CTRL+ALT+KP_0\n", {"stop"},
            {2}},
        {"an id given twice: the first kept",
            "[Shortcuts]\npause=CTRL+ALT+space\npause=CTRL+ALT+KP_0\n", {"pause"}, {3}},
        {"one combination for two ids: the first kept",
            "[Shortcuts]\neffect-1=CTRL+ALT+KP_1\neffect-2=Ctrl+Alt+KP_1\n", {"effect-1"}, {3}},
        {"no newline at the end", "[Shortcuts]\nstop=CTRL+ALT+KP_0", {"stop"}, {}},
        {"empty", "", {}, {}},
    };
    for (const FileRow& row : rows) {
        const ShortcutsFile file = parseShortcuts(row.text);
        std::vector<std::string> ids;
        for (const ShortcutBinding& binding : file.bindings)
            ids.push_back(binding.id);
        // Only ids and their order are compared here; the combination itself is checked in the
        // next test.
        EXPECT_EQ(ids, row.ids) << row.name;
        EXPECT_EQ(problemLines(file), row.problemLines) << row.name;
    }
}

TEST(ShortcutsFile, TakesTheCombinationsItReads)
{
    const ShortcutsFile file = parseShortcuts("[Shortcuts]\neffect-14=Ctrl+Alt+KP_4\n");
    ASSERT_EQ(file.bindings.size(), 1U);
    EXPECT_EQ(file.bindings[0].trigger, (ShortcutTrigger{kCtrlAlt, XK_KP_4}));
}

TEST(ShortcutsFile, IsOptional)
{
    const test::TempDir dir;
    // A file that does not exist is the normal case of a user without shortcuts: no bindings, and
    // no problem either.
    const ShortcutsFile missing = readShortcutsFile(dir.file("Shortcuts.ini"));
    EXPECT_TRUE(missing.bindings.empty());
    EXPECT_TRUE(missing.problems.empty());

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    std::ofstream(dir.file("Shortcuts.ini")) << "[Shortcuts]\nstop=CTRL+ALT+KP_0\n";
    EXPECT_EQ(readShortcutsFile(dir.file("Shortcuts.ini")).bindings.size(), 1U);

    // Joining an empty name gives the path of the folder itself, which exists but cannot be read
    // as a file, so one problem is expected.
    const ShortcutsFile folder = readShortcutsFile(dir.file(""));
    EXPECT_TRUE(folder.bindings.empty());
    EXPECT_EQ(folder.problems.size(), 1U) << "a folder is not a Shortcuts.ini";
}

TEST(ShortcutsFile, SkipsAFifoWithoutWaitingForAWriter)
{
    const test::TempDir dir;
    const std::string path = dir.file("Shortcuts.ini");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // No writer ever opens the FIFO: a read that opened it would never return.
    const ShortcutsFile fifo = readShortcutsFile(path);
    EXPECT_TRUE(fifo.bindings.empty());
    // Guards the access to problems[0] below.
    ASSERT_EQ(fifo.problems.size(), 1U);
    EXPECT_NE(fifo.problems[0].find("not a regular file"), std::string::npos) << fifo.problems[0];
}

TEST(KeyGrabsAhead, ReadiesAnEffectOnlyWhenItsModifiersAreItsAlone)
{
    // These bits have the values of X11's ControlMask, Mod1Mask and ShiftMask, and are separate
    // from the ShortcutTrigger bits used above.
    constexpr unsigned kCtrl = 1U << 2;
    constexpr unsigned kAlt = 1U << 3;
    constexpr unsigned kShift = 1U << 0;
    const std::vector<KeyGrab> grabs{
        {QStringLiteral("effect-14"), 10, kCtrl | kAlt},
        {QStringLiteral("effect-8"), 11, kCtrl | kAlt},
        {QStringLiteral("effect-3"), 12, kShift},
        {QStringLiteral("effect-3"), 12, kShift | kCtrl},
        {QStringLiteral("stop"), 13, kCtrl},
        {QStringLiteral("stop"), 14, kCtrl},
    };
    // Shared by two bindings: either key may follow, so no effect is named (the output wakes).
    EXPECT_EQ(shortcutAhead(grabs, kCtrl | kAlt), std::optional<QString>(QString()));
    EXPECT_EQ(shortcutAhead(grabs, kShift), std::optional<QString>(QStringLiteral("effect-3")));
    // One binding's two combinations are still that binding alone.
    EXPECT_EQ(shortcutAhead(grabs, kCtrl), std::optional<QString>(QStringLiteral("stop")));
    // Modifiers must match a grab exactly. Two grabs contain kAlt, but none has it alone, so the
    // answer is nullopt rather than the empty name that stands for several bindings.
    EXPECT_EQ(shortcutAhead(grabs, kAlt), std::nullopt);
}

} // namespace
} // namespace clapdeck
