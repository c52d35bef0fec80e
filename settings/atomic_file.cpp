#include "atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace clapdeck::settings_file {

namespace {

std::size_t editedLength(std::string_view oldText, const Edit& edit)
{
    return oldText.size() - edit.removed + edit.inserted.size();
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

} // namespace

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

std::optional<std::string> resolveLinks(const std::string& path)
{
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info { };
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        if (info.st_uid != ::geteuid() && info.st_uid != 0)
            return std::nullopt;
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

} // namespace clapdeck::settings_file
