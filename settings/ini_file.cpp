#include "ini_file.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clapdeck {

IniFileError::IniFileError(const std::string& fileName)
    : std::runtime_error("Unable to write to " + fileName)
{
}

// ---------------------------------------------------------------------------------------------
// Integer text

bool textToInt(std::string_view text, std::int32_t& value)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }

    bool hex = false;
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == n)
        return false; // no digit at all: "", "-", "$", "0x", ...

    if (hex) {
        std::uint32_t result = 0;
        for (; i < n; ++i) {
            const char c = text[i];
            std::uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
            if (result > 0x0FFFFFFFu)
                return false;
            result = result * 16 + digit;
        }
        // The digits are a 32-bit pattern; a minus sign negates it without a range check.
        if (negative)
            result = 0u - result;
        value = static_cast<std::int32_t>(result);
        return true;
    }

    std::int64_t result = 0;
    for (; i < n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        if (result > 214748364)
            return false;
        result = result * 10 + (c - '0');
    }
    if (negative)
        result = -result;
    if (result > INT32_MAX || result < INT32_MIN)
        return false;
    value = static_cast<std::int32_t>(result);
    return true;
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

// Lines of text from offset on; CRLF, LF and a bare CR each end a line.
std::vector<Line> splitLines(std::string_view text, std::size_t offset)
{
    std::vector<Line> lines;
    std::size_t pos = offset;
    while (pos < text.size()) {
        const std::size_t brk = text.find_first_of("\r\n", pos);
        if (brk == std::string_view::npos) {
            lines.push_back({pos, text.size(), text.size()});
            break;
        }
        std::size_t next = brk + 1;
        if (text[brk] == '\r' && next < text.size() && text[next] == '\n')
            ++next;
        lines.push_back({pos, brk, next});
        pos = next;
    }
    return lines;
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

// Where a key of a section stands in the file's lines.
struct Location {
    std::optional<std::size_t> sectionLine; // header of the first section of that name
    std::optional<std::size_t> keyLine; // first key line of that name in it
    std::optional<std::size_t> lastKeyLine; // last key line of the section
    std::size_t keyEquals = 0; // offset of the '=' on keyLine
};

Location locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
    std::string_view key)
{
    Location loc;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view raw = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
        std::string_view line = raw;
        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);

        if (line.starts_with('[')) {
            if (loc.sectionLine)
                break; // only the first section of the name counts
            std::string_view name = line.substr(1);
            name = name.substr(0, name.find(']'));
            if (equalsNoCase(trimBlanks(name), section))
                loc.sectionLine = i;
            continue;
        }
        if (!loc.sectionLine || line.starts_with(';'))
            continue;
        const std::size_t eq = raw.find('=');
        if (eq == std::string_view::npos)
            continue;
        loc.lastKeyLine = i;
        if (!loc.keyLine && equalsNoCase(trimBlanks(raw.substr(0, eq)), key)) {
            loc.keyLine = i;
            loc.keyEquals = lines[i].begin + eq;
        }
    }
    return loc;
}

// ---------------------------------------------------------------------------------------------
// File access

enum class ReadResult { Ok, Missing, Failed };

struct FileContent {
    std::string bytes;
    struct stat info { };
};

// Reads a regular file only: a FIFO or a device is never opened for a read that could block
// or have effects (it is refused as unreadable).
ReadResult readFile(const std::string& path, FileContent& content)
{
    struct stat before { };
    if (::stat(path.c_str(), &before) != 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    if (!S_ISREG(before.st_mode))
        return ReadResult::Failed;
    // O_NONBLOCK: should the name be swapped for a FIFO after the check, the open still
    // returns at once, and fstat refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    ReadResult result = ReadResult::Ok;
    if (::fstat(fd, &content.info) != 0 || !S_ISREG(content.info.st_mode)) {
        result = ReadResult::Failed;
    } else {
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                content.bytes.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                result = ReadResult::Failed;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

bool writeAll(int fd, std::string_view data, off_t offset)
{
    while (!data.empty()) {
        const ssize_t done = ::pwrite(fd, data.data(), data.size(), offset);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(done));
        offset += done;
    }
    return true;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file that is really written; a link whose target does not exist
// yet resolves to that target, which a write then creates.
std::string resolveLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info { };
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::string target(
            static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t len = ::readlink(current.c_str(), target.data(), target.size());
        if (len < 0 || static_cast<std::size_t>(len) >= target.size())
            return current; // changed under us; let the write fail or succeed on the link itself
        target.resize(static_cast<std::size_t>(len));
        if (!target.starts_with('/')) {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos)
                target.insert(0, current, 0, slash + 1);
        }
        current = target;
    }
    return current;
}

std::string uniqueSuffix()
{
    static std::atomic<unsigned> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec)
        ^ (static_cast<unsigned long long>(now.tv_sec) << 20)
        ^ (static_cast<unsigned long long>(counter.fetch_add(1)) << 40);
    return std::to_string(::getpid()) + "-" + std::to_string(mix % 1000000007ULL);
}

void syncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // some file systems refuse this; the rename itself has been done
        ::close(fd);
    }
}

// Overwrites an existing file in place, for a folder that does not let us create a file beside
// it. The new bytes are written over the old before the file is cut to length, so the file is
// never empty on the way.
bool writeInPlace(const std::string& path, std::string_view data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, data, 0) && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0
        && ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

// Replaces the file at path (not a link) with data: a temporary file in the same folder, flushed
// to disk with the old file's owner and permission bits, renamed over it.
bool replaceFile(const std::string& path, const FileContent* old, std::string_view data)
{
    const std::string dir = directoryOf(path);
    const std::string prefix = dir + "/." + baseNameOf(path) + ".tmp-";
    std::string tempPath;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tempPath = prefix + uniqueSuffix();
        // A new file gets the usual 0666 less the umask; an old file's bits are copied below.
        fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) {
            if (old && (errno == EACCES || errno == EPERM))
                return writeInPlace(path, data);
            return false;
        }
    }
    if (fd < 0)
        return false;

    bool ok = true;
    if (old) {
        if (old->info.st_uid != ::geteuid() || old->info.st_gid != ::getegid()) {
            // Only possible with privileges; a file we could not give back stays ours.
            [[maybe_unused]] const int ignored = ::fchown(fd, old->info.st_uid, old->info.st_gid);
        }
        ok = ::fchmod(fd, old->info.st_mode & 07777) == 0;
    }
    ok = ok && writeAll(fd, data, 0) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tempPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    syncDirectory(dir);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// IniFile

IniFile::IniFile(std::string fileName) : m_fileName(std::move(fileName))
{
}

std::string IniFile::readString(
    std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    section = trimSpaces(section);
    key = trimSpaces(key);

    FileContent content;
    if (readFile(m_fileName, content) == ReadResult::Ok) {
        const std::string_view text = content.bytes;
        const auto lines = splitLines(text, bodyOffset(text));
        const Location loc = locate(text, lines, section, key);
        if (loc.keyLine) {
            const Line& line = lines[*loc.keyLine];
            std::string_view value
                = trimBlanks(text.substr(loc.keyEquals + 1, line.end - loc.keyEquals - 1));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
                && value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(cutToChars(value, kMaxValueLength));
        }
    }

    while (!defaultValue.empty() && defaultValue.back() == ' ')
        defaultValue.remove_suffix(1);
    return std::string(cutToChars(defaultValue, kMaxValueLength));
}

int IniFile::readInteger(std::string_view section, std::string_view key, int defaultValue) const
{
    std::string text = readString(section, key, "");
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.replace(0, 2, "$");
    std::int32_t value = 0;
    return textToInt(text, value) ? value : defaultValue;
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value)
{
    section = trimSpaces(section);
    key = trimSpaces(key);

    const std::string path = resolveLinks(m_fileName);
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

    std::string& text = old.bytes;
    const std::size_t body = bodyOffset(text);
    const std::string_view eol = detectLineEnding(std::string_view(text).substr(body));
    const auto lines = splitLines(text, body);
    const Location loc = locate(text, lines, section, key);

    if (loc.keyLine) {
        // Keep the key as spelled, the '=' and the blanks after it; the old value goes.
        const Line& line = lines[*loc.keyLine];
        std::size_t valueStart = loc.keyEquals + 1;
        while (valueStart < line.end && isBlank(text[valueStart]))
            ++valueStart;
        std::string replacement(value);
        if (line.next == line.end)
            replacement += eol; // the line always ends with a line break after a write
        text.replace(valueStart, line.end - valueStart, replacement);
    } else if (loc.sectionLine) {
        const Line& anchor = lines[loc.lastKeyLine ? *loc.lastKeyLine : *loc.sectionLine];
        std::string insertion;
        if (anchor.next == anchor.end)
            insertion += eol;
        insertion.append(key).append("=").append(value).append(eol);
        text.insert(anchor.next, insertion);
    } else {
        if (text.size() > body && text.back() != '\n' && text.back() != '\r')
            text += eol;
        text.append("[").append(section).append("]").append(eol);
        text.append(key).append("=").append(value).append(eol);
    }

    if (!replaceFile(path, state == ReadResult::Ok ? &old : nullptr, text))
        throw IniFileError(m_fileName);
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int value)
{
    writeString(section, key, std::to_string(value));
}

} // namespace clapdeck
