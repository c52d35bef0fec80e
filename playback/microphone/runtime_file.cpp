/*
 * Reads and replaces one small file by path, with read() and write() each checking the folder
 * again through folderSafe(), so no verdict is kept between calls. The constructor only builds the
 * two paths; without an absolute folder it leaves both empty, and that check then fails. write()
 * may make the folder and goes through a temporary file and a rename, while read() creates
 * nothing.
 */
#include "microphone/runtime_file.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clapdeck {

namespace {

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) { }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    // Gives the descriptor up to the caller: the destructor then sees -1 and does not close it a
    // second time.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Loops because one write may take only part of the bytes; empty `bytes` succeed without a call.
bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace

RuntimeFile::RuntimeFile(const std::string& name, std::string runtimeDir)
{
    if (runtimeDir.empty()) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing of the engine writes the environment
        const char* dir = std::getenv("XDG_RUNTIME_DIR");
        runtimeDir = dir != nullptr ? dir : "";
    }
    // Only an absolute path: a relative one would name a folder wherever the board was started.
    if (runtimeDir.empty() || runtimeDir.front() != '/')
        return;
    m_folder = runtimeDir + "/" + kFolderName;
    m_path = m_folder + "/" + name;
}

bool RuntimeFile::isPrivateFolder(const std::string& folder)
{
    struct stat info { };
    // lstat looks at a link itself, so a link to a private folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0)
        return false;
    // Any permission bit for group or others refuses the folder: 0700 & 077 is 0, but 0750 & 077
    // is 050.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

bool RuntimeFile::folderSafe(bool make) const
{
    if (m_folder.empty())
        return false;
    // An entry that exists already is left for the check below to judge, whatever it is.
    if (make && ::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(m_folder);
}

std::optional<std::string> RuntimeFile::read() const
{
    if (!folderSafe(false))
        return std::nullopt;
    // Non-blocking: a FIFO planted under the name must not hold the caller.
    Descriptor fd(::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info { };
    // Asked of the open descriptor, not the path, so the file judged is the one read even if a
    // rename replaces the name meanwhile.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_size > static_cast<off_t>(kMaxBytes))
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        // A file that shrank since, or a read error, ends the loop; what was read so far is
        // returned.
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

bool RuntimeFile::write(const std::string& bytes) const
{
    if (!folderSafe(true))
        return false;
    const std::string temporary = m_path + ".new" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return false;
    const bool wrote = writeAll(fd.get(), bytes);
    // The rename comes last, once everything is written and closed without error, so a failure
    // leaves the old file in place.
    if (::close(fd.release()) != 0 || !wrote || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace clapdeck
