#include "ini_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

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

bool valueToInt(std::string_view text, std::int32_t& value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string dollar = "$";
        dollar.append(text.substr(2));
        return textToInt(dollar, value);
    }
    return textToInt(text, value);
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

// A write's change to the old text: `removed` bytes at `at` give way to `inserted`.
struct Edit {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string inserted;
};

std::size_t editedLength(std::string_view oldText, const Edit& edit)
{
    return oldText.size() - edit.removed + edit.inserted.size();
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
        // Straight into one string of the file's size, with a byte to spare to see the end; a
        // file that grows meanwhile is read on to its end.
        std::string& bytes = content.bytes;
        bytes.resize(static_cast<std::size_t>(content.info.st_size) + 1);
        std::size_t filled = 0;
        for (;;) {
            if (filled == bytes.size())
                bytes.resize(bytes.size() * 2);
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got > 0) {
                filled += static_cast<std::size_t>(got);
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                result = ReadResult::Failed;
                break;
            }
        }
        bytes.resize(filled);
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

// Writes the edited text from byte `from` (at most edit.at) on, at the same offsets of fd.
bool writeEdited(int fd, std::string_view oldText, const Edit& edit, std::size_t from)
{
    const std::string_view tail = oldText.substr(edit.at + edit.removed);
    return writeAll(fd, oldText.substr(from, edit.at - from), static_cast<off_t>(from))
        && writeAll(fd, edit.inserted, static_cast<off_t>(edit.at))
        && writeAll(fd, tail, static_cast<off_t>(edit.at + edit.inserted.size()));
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

// Gives fd room for length bytes before anything is written: the file grows to length when
// shorter (zero bytes after its old end) and every block below length is allocated. Where the file
// system cannot reserve, a growing file is extended with zeros and flushed instead. On failure
// (a full disk, a file size limit) the file is cut back to oldLength, so its bytes are as they
// were.
bool reserveLength(int fd, off_t oldLength, off_t length)
{
    if (length == 0)
        return true;
    int result = 0;
    do {
        result = ::fallocate(fd, 0, 0, length);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    bool ok = false;
    if (errno == EOPNOTSUPP) {
        static constexpr char kZeros[65536] = {};
        ok = true;
        for (off_t at = oldLength; ok && at < length;) {
            const auto chunk = static_cast<std::size_t>(
                std::min<off_t>(length - at, static_cast<off_t>(sizeof kZeros)));
            ok = writeAll(fd, std::string_view(kZeros, chunk), at);
            at += static_cast<off_t>(chunk);
        }
        ok = ok && ::fdatasync(fd) == 0;
    }
    // A failed call may have added length; only that goes (no old byte was written), and a file
    // that kept its length is not touched at all.
    struct stat info { };
    if (!ok && ::fstat(fd, &info) == 0 && info.st_size != oldLength) {
        [[maybe_unused]] const int ignored = ::ftruncate(fd, oldLength);
    }
    return ok;
}

// Overwrites an existing file in place, for a folder that does not let us create a file beside
// it. The new length is reserved first, so a full disk or a file size limit fails the write
// before an old byte has changed. Then only the bytes from the edit on are written (the ones
// before it are the same), all inside the reserved room, and a file that gets shorter is cut
// after its new bytes are written. Only a crash or an I/O error during the writes (or a file
// system that needs fresh room even to overwrite reserved blocks) can still leave a mix.
bool writeInPlace(const std::string& path, std::string_view oldText, const Edit& edit)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return false;
    }
    const off_t oldLength = info.st_size;
    const auto newLength = static_cast<off_t>(editedLength(oldText, edit));
    // Another length than the one read: the file was changed since, so all of the new text
    // goes in.
    const std::size_t from = std::cmp_equal(oldLength, oldText.size()) ? edit.at : 0;

    const bool ok = reserveLength(fd, oldLength, std::max(oldLength, newLength))
        && writeEdited(fd, oldText, edit, from)
        && (newLength >= oldLength || ::ftruncate(fd, newLength) == 0) && ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

// Writes the old text with edit applied to the file at path (not a link): a temporary file in
// the same folder, flushed to disk with the old file's owner and permission bits, renamed over
// it. The text is written from its pieces; the whole new text is never put together in memory.
bool replaceFile(const std::string& path, const FileContent* old, const Edit& edit)
{
    const std::string_view oldText = old ? std::string_view(old->bytes) : std::string_view();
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
                return writeInPlace(path, oldText, edit);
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
    ok = ok && writeEdited(fd, oldText, edit, 0) && ::fsync(fd) == 0;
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
