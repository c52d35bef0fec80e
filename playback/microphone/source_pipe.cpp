#include "microphone/source_pipe.h"

#include "microphone/runtime_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clapdeck {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
constexpr std::size_t kFramesAtOnce = PIPE_BUF / kFrameBytes;
constexpr std::size_t kRandomLength = 6; // mkdtemp's XXXXXX

// The last call's error, as the system words it.
std::string systemError()
{
    return std::error_code(errno, std::generic_category()).message();
}

// Characters a value between single quotes in a module argument cannot hold as they are.
bool quotable(const std::string& text)
{
    return text.find_first_of("'\"\\") == std::string::npos;
}

} // namespace

SourcePipe::SourcePipe(const char* runtimeFolder)
{
    if (runtimeFolder == nullptr || runtimeFolder[0] != '/') {
        m_why = "no runtime folder (XDG_RUNTIME_DIR) for its pipe";
        return;
    }
    std::string pattern = std::string(runtimeFolder) + "/" + kFolderPrefix + "XXXXXX";
    if (!quotable(pattern)) {
        m_why = "the runtime folder's name holds a quote or a backslash";
        return;
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        m_why = std::string("no folder for its pipe (") + systemError() + ")";
        return;
    }
    m_folder = name.data();
    m_path = m_folder + "/" + kFileName;
}

SourcePipe::~SourcePipe()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folder.empty())
        return;
    // The server removes a FIFO it made when the module goes; one it left is removed here.
    ::unlink(m_path.c_str());
    ::rmdir(m_folder.c_str());
}

bool SourcePipe::open()
{
    if (m_path.empty())
        return false;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st { };
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        m_why = m_fd < 0 ? std::string("its pipe could not be opened (") + systemError() + ")"
                         : std::string("something other than a FIFO is at its pipe's place");
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void SourcePipe::write(const float* frames, std::size_t count)
{
    if (m_fd < 0) {
        m_dropped += count;
        return;
    }
    trimBacklog();
    m_windowFrames += count;
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kFramesAtOnce);
        const ssize_t wrote = ::write(m_fd, frames + 2 * done, n * kFrameBytes);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            m_dropped += count - done; // full, or nobody reads any more
            return;
        }
        done += n;
    }
}

// Looked at before each write: what the server has not read of the earlier ones.
void SourcePipe::trimBacklog()
{
    int bytes = 0;
    if (::ioctl(m_fd, FIONREAD, &bytes) != 0 || bytes < 0)
        return;
    m_leastHeld = std::min(m_leastHeld, static_cast<std::size_t>(bytes) / kFrameBytes);
    if (m_windowFrames < kTrimWindowFrames)
        return;
    std::size_t excess = m_leastHeld > kSlackFrames ? m_leastHeld - kSlackFrames : 0;
    m_windowFrames = 0;
    m_leastHeld = SIZE_MAX;
    // Whole frames out of the front, which is what the server would read next: what it reads
    // after stays frame-aligned.
    char scrap[kFramesAtOnce * kFrameBytes];
    while (excess > 0) {
        const std::size_t n = std::min(excess, kFramesAtOnce);
        const ssize_t got = ::read(m_fd, scrap, n * kFrameBytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        const auto frames = static_cast<std::size_t>(got) / kFrameBytes;
        m_trimmed += frames;
        excess -= std::min(excess, frames);
        if (static_cast<std::size_t>(got) % kFrameBytes != 0)
            return; // cannot happen: the server reads whole frames, and so does this
    }
}

bool SourcePipe::isBoardsPath(const std::string& path, const char* runtimeFolder)
{
    if (runtimeFolder == nullptr || runtimeFolder[0] != '/')
        return false;
    const std::string head = std::string(runtimeFolder) + "/" + kFolderPrefix;
    const std::string tail = std::string("/") + kFileName;
    if (path.size() != head.size() + kRandomLength + tail.size()
        || path.compare(0, head.size(), head) != 0
        || path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = head.size(); i < head.size() + kRandomLength; ++i) {
        const char c = path[i];
        if ((c < '0' || c > '9') && (c < 'a' || c > 'z') && (c < 'A' || c > 'Z'))
            return false;
    }
    return true;
}

void SourcePipe::removeLeftover(const std::string& path, const char* runtimeFolder)
{
    if (!isBoardsPath(path, runtimeFolder))
        return;
    const std::string folder = path.substr(0, path.size() - std::strlen(kFileName) - 1);
    if (!RuntimeFile::isPrivateFolder(folder))
        return;
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid())
        ::unlink(path.c_str());
    ::rmdir(folder.c_str()); // only when empty
}

} // namespace clapdeck
