#include "ini_file.h"

#include "atomic_file.h"
#include "integer_text.h"

#include <utility>

#include <sys/stat.h>

namespace clapdeck {

using settings_file::Edit;
using settings_file::FileContent;
using settings_file::readFile;
using settings_file::ReadResult;
using settings_file::replaceFile;
using settings_file::resolveLinks;

IniFileError::IniFileError(const std::string& fileName)
    : std::runtime_error("Unable to write to " + fileName)
{
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Line ending for files this program creates.
constexpr std::string_view kDefaultLineEnding = "\n";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v';
}

std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Section and key arguments lose leading and trailing spaces (not tabs).
std::string_view trimSpaces(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

// Cuts s after maxChars UTF-8 characters.
std::string_view cutToChars(std::string_view s, std::size_t maxChars)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if ((byte & 0xC0) != 0x80) {
            if (chars == maxChars)
                return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

struct Line {
    std::size_t begin; // first byte of the line's text
    std::size_t end; // one past the text, where the line break starts
    std::size_t next; // one past the line break (== end for a last line without one)
};

// The line that starts at pos; CRLF, LF and a bare CR each end a line.
Line lineAt(std::string_view text, std::size_t pos)
{
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r')
        ++end;
    std::size_t next = end;
    if (next < text.size()) {
        ++next;
        if (text[end] == '\r' && next < text.size() && text[next] == '\n')
            ++next;
    }
    return {pos, end, next};
}

// The file's line ending, taken from its first line break; new files use the platform's.
std::string_view detectLineEnding(std::string_view text)
{
    const std::size_t brk = text.find_first_of("\r\n");
    if (brk == std::string_view::npos)
        return kDefaultLineEnding;
    if (text[brk] == '\n')
        return "\n";
    if (brk + 1 < text.size() && text[brk + 1] == '\n')
        return "\r\n";
    return "\r";
}

std::size_t bodyOffset(std::string_view text)
{
    return text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
}

// Where a key of a section stands in the text.
struct Location {
    std::optional<Line> sectionLine; // header of the first section of that name
    std::optional<Line> keyLine; // first key line of that name in it
    std::optional<Line> lastKeyLine; // last key line of the section (when the key is missing)
    std::size_t keyEquals = 0; // offset of the '=' on keyLine
};

// One pass over the text, a line at a time with nothing kept but the lines found; it stops at
// the key or at the end of the section. section and key are already trimmed.
Location locate(std::string_view text, std::string_view section, std::string_view key)
{
    Location loc;
    std::size_t pos = bodyOffset(text);
    while (pos < text.size()) {
        if (text[pos] == '\n' || text[pos] == '\r') {
            ++pos; // an empty line (a line's own break is passed with the line)
            continue;
        }
        const Line line = lineAt(text, pos);
        pos = line.next;
        const std::string_view raw = text.substr(line.begin, line.end - line.begin);
        std::string_view trimmed = raw;
        while (!trimmed.empty() && isBlank(trimmed.front()))
            trimmed.remove_prefix(1);

        if (trimmed.starts_with('[')) {
            if (loc.sectionLine)
                break; // only the first section of the name counts
            std::string_view name = trimmed.substr(1);
            name = name.substr(0, name.find(']'));
            if (equalsNoCase(trimBlanks(name), section))
                loc.sectionLine = line;
            continue;
        }
        if (!loc.sectionLine || trimmed.starts_with(';'))
            continue;
        const std::size_t eq = raw.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (equalsNoCase(trimBlanks(raw.substr(0, eq)), key)) {
            loc.keyLine = line;
            loc.keyEquals = line.begin + eq;
            break; // the first key of the name wins
        }
        loc.lastKeyLine = line;
    }
    return loc;
}

// The value of key in section as it stands in the text, with the blanks around it and one pair
// of matching quotes removed; nullopt when the section or the key is missing.
std::optional<std::string_view> findValue(
    std::string_view text, std::string_view section, std::string_view key)
{
    const Location loc = locate(text, trimSpaces(section), trimSpaces(key));
    if (!loc.keyLine)
        return std::nullopt;
    std::string_view value
        = trimBlanks(text.substr(loc.keyEquals + 1, loc.keyLine->end - loc.keyEquals - 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// What a read gives when there is no value: the default without trailing spaces, cut like a
// value.
std::string defaultText(std::string_view defaultValue)
{
    while (!defaultValue.empty() && defaultValue.back() == ' ')
        defaultValue.remove_suffix(1);
    return std::string(cutToChars(defaultValue, IniFile::kMaxValueLength));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// IniFile

IniFile::IniFile(std::string fileName) : m_fileName(std::move(fileName))
{
}

IniSnapshot IniFile::snapshot() const
{
    FileContent content;
    switch (readFile(m_fileName, content)) {
    case ReadResult::Ok:
        return {IniSnapshot::State::Read, std::move(content.bytes)};
    case ReadResult::Missing:
        return {IniSnapshot::State::Missing, {}};
    case ReadResult::Failed:
        break;
    }
    return {IniSnapshot::State::Unreadable, {}};
}

std::string IniFile::readString(
    std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    return snapshot().readString(section, key, defaultValue);
}

int IniFile::readInteger(std::string_view section, std::string_view key, int defaultValue) const
{
    return snapshot().readInteger(section, key, defaultValue);
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value)
{
    section = trimSpaces(section);
    key = trimSpaces(key);

    const std::optional<std::string> resolved = resolveLinks(m_fileName);
    if (!resolved)
        throw IniFileError(m_fileName);
    const std::string& path = *resolved;
    FileContent old;
    const ReadResult state = readFile(path, old);
    if (state == ReadResult::Failed)
        throw IniFileError(m_fileName);
    // Without any write permission bit the file was made read-only on purpose: it is not
    // replaced (root could, and an atomic replace would silently succeed for anyone who may
    // write the folder).
    constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
    if (state == ReadResult::Ok && (old.info.st_mode & kAnyWrite) == 0)
        throw IniFileError(m_fileName);

    const std::string_view text = old.bytes;
    const std::size_t body = bodyOffset(text);
    const std::string_view eol = detectLineEnding(text.substr(body));
    const Location loc = locate(text, section, key);

    Edit edit;
    if (loc.keyLine) {
        // Keep the key as spelled, the '=' and the blanks after it; the old value goes.
        const Line& line = *loc.keyLine;
        std::size_t valueStart = loc.keyEquals + 1;
        while (valueStart < line.end && isBlank(text[valueStart]))
            ++valueStart;
        edit.at = valueStart;
        edit.removed = line.end - valueStart;
        edit.inserted = value;
        if (line.next == line.end)
            edit.inserted += eol; // the line always ends with a line break after a write
    } else if (loc.sectionLine) {
        const Line& anchor = loc.lastKeyLine ? *loc.lastKeyLine : *loc.sectionLine;
        edit.at = anchor.next;
        if (anchor.next == anchor.end)
            edit.inserted += eol;
        edit.inserted.append(key).append("=").append(value).append(eol);
    } else {
        edit.at = text.size();
        if (text.size() > body && text.back() != '\n' && text.back() != '\r')
            edit.inserted += eol;
        edit.inserted.append("[").append(section).append("]").append(eol);
        edit.inserted.append(key).append("=").append(value).append(eol);
    }

    if (!replaceFile(path, state == ReadResult::Ok ? &old : nullptr, edit))
        throw IniFileError(m_fileName);
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int value)
{
    writeString(section, key, std::to_string(value));
}

// ---------------------------------------------------------------------------------------------
// IniSnapshot

IniSnapshot::IniSnapshot(State state, std::string text) : m_state(state), m_text(std::move(text))
{
}

std::optional<std::string> IniSnapshot::findString(
    std::string_view section, std::string_view key) const
{
    if (m_state != State::Read)
        return std::nullopt;
    const std::optional<std::string_view> value = findValue(m_text, section, key);
    if (!value)
        return std::nullopt;
    return std::string(cutToChars(*value, IniFile::kMaxValueLength));
}

std::string IniSnapshot::readString(
    std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    std::optional<std::string> value = findString(section, key);
    return value ? std::move(*value) : defaultText(defaultValue);
}

int IniSnapshot::readInteger(std::string_view section, std::string_view key, int defaultValue) const
{
    std::int32_t value = 0;
    return valueToInt(readString(section, key, ""), value) ? value : defaultValue;
}

} // namespace clapdeck
