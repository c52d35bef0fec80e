#include "strip_channel.h"

#include <QPalette>
#include <QUrl>
#include <QWidget>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcBanner, "clapdeck.banner", QtWarningMsg)

namespace clapdeck::channel {

void sendLine(int socket, const QByteArray& line)
{
    if (socket < 0)
        return;
    QByteArray data = line + '\n';
    const char* at = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::send(socket, at, static_cast<size_t>(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the other side is gone; its end shows as end of file there
        at += n;
        left -= n;
    }
}

bool readLines(int socket, QByteArray& pending, QList<QByteArray>& lines)
{
    constexpr qsizetype kReadBudget = 64 * 1024;
    char chunk[4096];
    for (qsizetype taken = 0; taken < kReadBudget;) {
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        pending.append(chunk, n);
        taken += n;
        lines << takeLines(pending);
        if (pending.size() > kMaxLine)
            return false;
    }
    return true;
}

QList<QByteArray> takeLines(QByteArray& buffer)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    qsizetype end = 0;
    while ((end = buffer.indexOf('\n', start)) >= 0) {
        lines << buffer.mid(start, end - start);
        start = end + 1;
    }
    buffer.remove(0, start);
    return lines;
}

std::optional<pid_t> askedToRun(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0) {
            ::fcntl(kFd, F_SETFD, FD_CLOEXEC);
            return static_cast<pid_t>(std::atol(argv[i] + sizeof kOption - 1));
        }
    }
    return std::nullopt;
}

bool awaitStart(int socket, pid_t board, QByteArray& received)
{
    // The strip goes with the board, however the board ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != board)
        return false;
    ::prctl(PR_SET_NAME, "clapdeck-strip");

    // Nothing happens here until the board's window is on the screen: on two cores, a browser
    // (or even its libraries loading) beside the board takes the CPU the board needs to show
    // its window. The board's first messages wait in the socket meanwhile.
    for (;;) {
        const qsizetype end = received.indexOf("start\n");
        if (end == 0 || (end > 0 && received[end - 1] == '\n')) {
            received.remove(end, 6);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        received.append(chunk, n);
    }
}

bool isWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

QString neutralColour(const QWidget* widget)
{
    return widget->palette().color(QPalette::Button).name(QColor::HexRgb);
}

} // namespace clapdeck::channel
