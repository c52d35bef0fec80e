/*
 * Turns the text of WirePlumber's state file into a map from stream key to device name, and builds
 * the same kind of key from a stream's properties. readStoredChoices() finds the file, reads it
 * whole and hands it to storedChoices(); a caller looks up the result of choiceKey() in that map,
 * so both sides must spell keys alike, with escapes undone.
 */
#include "microphone/stored_choice.h"

#include <spa/utils/dict.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace clapdeck {

namespace {

constexpr std::string_view kGroup = "[restore-stream]";
constexpr std::string_view kTargetSuffix = ":target";

// WirePlumber writes a key's ' ', '=', '[', ']' and backslash as \s, \e, \o, \c and a doubled
// backslash: they mean something in a key file.
std::string unescapedKey(std::string_view key)
{
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // A lone backslash at the very end has no code after it and is kept as it is.
        if (key[i] != '\\' || i + 1 == key.size()) {
            out += key[i];
            continue;
        }
        // Steps past the code too, so the second backslash of a pair does not start another
        // escape: \\s gives a backslash and an s, not a backslash and a space.
        const char code = key[++i];
        out += code == 's' ? ' ' : code == 'e' ? '=' : code == 'o' ? '[' : code == 'c' ? ']' : code;
    }
    return out;
}

// A key file's value: \s, \t, \n, \r and \\ stand for what they name.
std::string unescapedValue(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char code = value[++i];
        out += code == 's' ? ' '
            : code == 't'  ? '\t'
            : code == 'n'  ? '\n'
            : code == 'r'  ? '\r'
                           : code;
    }
    return out;
}

} // namespace

std::string choiceKey(const spa_dict* props)
{
    const char* mediaClass = props != nullptr ? spa_dict_lookup(props, "media.class") : nullptr;
    if (mediaClass == nullptr)
        return {};
    std::string_view kind = mediaClass;
    // "Stream/Input/Audio" becomes "Input/Audio"; a class without the prefix is kept whole.
    if (kind.rfind("Stream/", 0) == 0)
        kind.remove_prefix(std::string_view("Stream/").size());
    // The first of these the stream has names its program, in WirePlumber's order.
    static constexpr std::array kKeys
        = {"media.role", "application.id", "application.name", "media.name", "node.name"};
    // Only a missing property is passed over; one with an empty value still settles the key.
    for (const char* key : kKeys)
        if (const char* value = spa_dict_lookup(props, key); value != nullptr)
            return std::string(kind) + ':' + key + ':' + value;
    return {};
}

std::map<std::string, std::string> storedChoices(std::string_view stateText)
{
    std::map<std::string, std::string> choices;
    bool inGroup = false;
    std::istringstream lines{std::string(stateText)};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // The whole line must match; any other header ends the group.
            inGroup = line == kGroup;
            continue;
        }
        // The first '=' splits the line: one within the key is written \e, while the value may
        // hold more of them.
        const std::size_t equals = line.find('=');
        if (!inGroup || equals == std::string::npos)
            continue;
        const std::string_view key = std::string_view(line).substr(0, equals);
        // A key that is nothing but the suffix names no stream and is skipped as well.
        if (key.size() <= kTargetSuffix.size()
            || key.substr(key.size() - kTargetSuffix.size()) != kTargetSuffix)
            continue;
        // The suffix is cut off before unescaping: Input/Audio:application.name:My\sApp:target=mic
        // stores "mic" under "Input/Audio:application.name:My App". A later line with the same key
        // replaces the earlier one.
        choices[unescapedKey(key.substr(0, key.size() - kTargetSuffix.size()))]
            = unescapedValue(std::string_view(line).substr(equals + 1));
    }
    return choices;
}

std::string storedChoicesPath(const char* stateHome, const char* home)
{
    // An empty or relative value counts as unset and falls through to `home`.
    if (stateHome != nullptr && stateHome[0] == '/')
        return std::string(stateHome) + "/wireplumber/restore-stream";
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/wireplumber/restore-stream";
    return {};
}

std::map<std::string, std::string> readStoredChoices()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing of the engine writes the environment
    const std::string path = storedChoicesPath(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (path.empty())
        return {};
    // A file that cannot be opened leaves the text empty, and so gives an empty map rather than an
    // error.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return storedChoices(text.str());
}

} // namespace clapdeck
