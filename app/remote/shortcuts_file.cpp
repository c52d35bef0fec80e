/*
 * Reads shortcut bindings from INI text, keeping the usable lines and collecting a message for
 * those that are not. readShortcutsFile checks the path, loads the bytes and hands them to
 * parseShortcuts, which finds the section and passes its lines to addBinding. addBinding checks a
 * line against the bindings already taken, so where two lines clash the earlier one wins.
 */
#include "remote/shortcuts_file.h"

#include "atomic_file.h"
#include "effect_count.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace clapdeck {
namespace {

constexpr std::string_view kSection = "Shortcuts";

// The result is a view into the caller's text and lives no longer than that text. With '\r' among
// the blanks, files with CRLF line ends read the same as those with LF.
std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\v\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    // The lambda takes unsigned char so that bytes above 127 do not reach tolower as negative
    // values.
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isShortcutId(const std::string& id)
{
    const std::vector<std::string>& ids = shortcutIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The pointer goes into the bindings vector, so a later push_back may invalidate it; addBinding is
// done with it before it appends.
const ShortcutBinding* bindingOf(const ShortcutsFile& file, const std::string& id)
{
    const auto found = std::find_if(file.bindings.begin(), file.bindings.end(),
        [&id](const ShortcutBinding& binding) { return binding.id == id; });
    return found == file.bindings.end() ? nullptr : &*found;
}

const ShortcutBinding* bindingOf(const ShortcutsFile& file, const ShortcutTrigger& trigger)
{
    const auto found = std::find_if(file.bindings.begin(), file.bindings.end(),
        [&trigger](const ShortcutBinding& binding) { return binding.trigger == trigger; });
    return found == file.bindings.end() ? nullptr : &*found;
}

// Why a `key=value` line of the section is not taken, or nothing when it is.
std::string addBinding(ShortcutsFile& file, std::string_view line)
{
    // Only the first '=' splits the line; "pause=a=b" looks for a key named "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return "not id=keys";
    const std::string id = lowered(trimmed(line.substr(0, equals)));
    const std::string_view keys = trimmed(line.substr(equals + 1));
    if (!isShortcutId(id))
        return "no shortcut is named " + id;
    // Only accepted lines count as given: after a line with a bad combination, a later line may
    // still bind the same id.
    if (bindingOf(file, id))
        return id + " is given again; the first is kept";
    const ParsedTrigger parsed = parseTrigger(keys);
    if (!parsed.trigger)
        return id + "=" + std::string(keys) + ": " + parsed.error;
    // The parsed triggers are compared, so "Ctrl+a" and "CONTROL+A" clash although their texts
    // differ.
    if (const ShortcutBinding* other = bindingOf(file, *parsed.trigger))
        return id + "=" + std::string(keys) + ": already " + other->id + "'s keys";
    file.bindings.push_back({id, *parsed.trigger});
    return {};
}

} // namespace

const std::vector<std::string>& shortcutIds()
{
    // Built once, on the first call; the language makes that initialisation thread-safe, and the
    // returned reference stays good while the program runs.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        for (int number = 1; number <= kEffectCount; ++number)
            list.push_back("effect-" + std::to_string(number));
        list.emplace_back("pause");
        list.emplace_back("stop");
        return list;
    }();
    return ids;
}

ShortcutsFile parseShortcuts(std::string_view text)
{
    ShortcutsFile file;
    bool inSection = false;
    int lineNumber = 0;
    // The count goes up in the loop header so that the continue paths count their lines too. Text
    // ending in '\n' gets one more pass with an empty line, which is skipped; otherwise end is
    // text.size() and start moves past it, ending the loop.
    for (std::size_t start = 0; start <= text.size(); ++lineNumber) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Text after the ']' is ignored, and a header without a ']' leaves the section. A
            // second [Shortcuts] header enters it again and adds to the same bindings.
            const std::size_t close = line.find(']');
            inSection = close != std::string_view::npos
                && lowered(trimmed(line.substr(1, close - 1))) == lowered(kSection);
            continue;
        }
        if (!inSection)
            continue;
        // lineNumber starts at 0, while messages count lines from 1.
        if (std::string problem = addBinding(file, line); !problem.empty())
            file.problems.push_back("line " + std::to_string(lineNumber + 1) + ": " + problem);
    }
    return file;
}

ShortcutsFile readShortcutsFile(const std::string& path)
{
    ShortcutsFile none;
    struct stat status { };
    // Only ENOENT is the ordinary case of having no file; other failures, such as a directory that
    // may not be searched, are reported.
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            none.problems.push_back("cannot be read: " + std::generic_category().message(errno));
        return none;
    }
    // Checked before any open: opening a FIFO for reading would wait for a writer, on the
    // GUI thread at start.
    if (!S_ISREG(status.st_mode)) {
        none.problems.emplace_back("cannot be read: not a regular file");
        return none;
    }
    // The safe reader opens without blocking and checks again with fstat, so a name swapped
    // for a FIFO after the stat is refused too.
    settings_file::FileContent content;
    if (settings_file::readFile(path, content) != settings_file::ReadResult::Ok) {
        none.problems.emplace_back("cannot be read: not a readable regular file");
        return none;
    }
    return parseShortcuts(content.bytes);
}

} // namespace clapdeck
