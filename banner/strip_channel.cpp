/*
 * Carries typed messages between two processes as lines of text over a socket. A sender turns a
 * message into a line with encode and passes it to sendLine; the receiver gathers bytes with
 * readLines, which cuts them up through takeLines, and gives each line to the decoder for its
 * direction. Word order and word count must therefore agree between encode and the decoders. In
 * the strip's process askedToRun and then awaitStart come first, and what awaitStart has read
 * beyond "start" is left for takeLines.
 */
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
    // The newline is what ends a message, so line itself must contain none or the reader would see
    // two.
    QByteArray data = line + '\n';
    const char* at = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
        // would by default end the process. One call may take only part of the data, hence the
        // loop.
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
        // MSG_DONTWAIT applies to this call alone, so the socket's own mode stays as it is for
        // sendLine and awaitStart.
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // A drained socket is the normal way out and returns true; end of file (0) and other
        // errors return false. Lines taken earlier in the call stay in lines, so the caller can
        // still handle them.
        if (n <= 0)
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        pending.append(chunk, n);
        taken += n;
        lines << takeLines(pending);
        // Only the unfinished tail is measured, because takeLines has just removed the complete
        // lines.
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
    // One removal after the loop avoids shifting the buffer for each line: "ab\ncd\ne" yields "ab"
    // and "cd", start is 6 and "e" remains.
    buffer.remove(0, start);
    return lines;
}

std::optional<pid_t> askedToRun(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kOption, sizeof kOption - 1) == 0) {
            ::fcntl(kFd, F_SETFD, FD_CLOEXEC);
            // sizeof counts the terminating null, so one less is the prefix length and the digits
            // begin right there.
            return static_cast<pid_t>(std::atol(argv[i] + sizeof kOption - 1));
        }
    }
    return std::nullopt;
}

bool awaitStart(int socket, pid_t board, QByteArray& received)
{
    // The strip goes with the board, however the board ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after the prctl call; if the board ended
    // before it, this process already has another parent.
    if (::getppid() != board)
        return false;
    ::prctl(PR_SET_NAME, "clapdeck-strip");

    // Nothing happens here until the board's window is on the screen: on two cores, a browser
    // (or even its libraries loading) beside the board takes the CPU the board needs to show
    // its window. The board's first messages wait in the socket meanwhile.
    for (;;) {
        const qsizetype end = received.indexOf("start\n");
        if (end == 0 || (end > 0 && received[end - 1] == '\n')) {
            // Cuts out just these six bytes, so messages on either side keep their order:
            // "blur\nstart\nsize 5 6\n" leaves "blur\nsize 5 6\n".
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

QString neutralColour(const QWidget* widget)
{
    // HexRgb drops the alpha and contains no space, so the colour fits as one word of an embed
    // line.
    return widget->palette().color(QPalette::Button).name(QColor::HexRgb);
}

// ---- the messages -------------------------------------------------------------------------

namespace {

// Joins the lambdas into one callable, so std::visit picks by message type and a type without a
// lambda fails to compile.
template <typename... F> struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F> Overloaded(F...) -> Overloaded<F...>;

QByteArray number(qint64 n)
{
    return QByteArray::number(n);
}

// The words of a line, and numbers read from them: any word that is not one leaves ok false.
struct Words {
    QList<QByteArray> word;
    bool ok = true;

    explicit Words(const QByteArray& line) : word(line.split(' ')) { }
    [[nodiscard]] bool is(const char* what, qsizetype count) const
    {
        // The exact count makes indexes below it valid for the readers that follow.
        return word.size() == count && word[0] == what;
    }
    int integer(qsizetype i)
    {
        bool good = false;
        const int n = word[i].toInt(&good);
        // Failures accumulate, so a later good word cannot hide an earlier bad one.
        ok = ok && good;
        return n;
    }
    quint32 unsignedInteger(qsizetype i)
    {
        bool good = false;
        const quint32 n = word[i].toUInt(&good);
        ok = ok && good;
        return n;
    }
    bool flag(qsizetype i, const char* yes, const char* no)
    {
        ok = ok && (word[i] == yes || word[i] == no);
        return word[i] == yes;
    }
};

} // namespace

QByteArray encode(const ToStrip& message)
{
    return std::visit(
        Overloaded{
            [](const Start&) { return QByteArray("start"); },
            [](const Embed& m) {
                return "embed " + number(qint64(m.window)) + ' ' + number(m.width) + ' '
                    + number(m.height) + ' ' + m.colour.toLatin1();
            },
            [](const Size& m) { return "size " + number(m.width) + ' ' + number(m.height); },
            [](const Load& m) { return "load " + m.address; },
            [](const Focus& m) { return "focus " + number(m.reason); },
            [](const Blur&) { return QByteArray("blur"); },
            [](const Key& m) {
                // Hex keeps spaces and newlines in the text from splitting the line, and "-",
                // which is no hex digit, marks an empty text. Pressing "a" may give "key p 65 0 38
                // 97 0 0 1 61", the ten words decodeToStrip expects.
                return "key " + QByteArray(m.press ? "p " : "r ") + number(m.key) + ' '
                    + number(m.modifiers) + ' ' + number(m.scanCode) + ' ' + number(m.virtualKey)
                    + ' ' + number(m.nativeModifiers) + ' ' + (m.autoRepeat ? "1 " : "0 ")
                    + number(m.count) + ' '
                    + (m.text.isEmpty() ? QByteArray("-") : m.text.toUtf8().toHex());
            },
        },
        message);
}

QByteArray encode(const ToBoard& message)
{
    return std::visit(
        Overloaded{
            [](const Loaded& m) { return QByteArray(m.ok ? "loaded 1" : "loaded 0"); },
            [](const Open& m) { return "open " + m.address; },
            [](const WantFocus&) { return QByteArray("want-focus"); },
            [](const Leave& m) { return QByteArray(m.next ? "leave next" : "leave prev"); },
        },
        message);
}

std::optional<ToStrip> decodeToStrip(const QByteArray& line)
{
    Words w(line);
    std::optional<ToStrip> message;
    if (w.is("start", 1)) {
        message = Start{};
    } else if (w.is("embed", 5)) {
        bool good = false;
        const quint64 window = w.word[1].toULongLong(&good);
        w.ok = good;
        message = Embed{window, w.integer(2), w.integer(3), QString::fromLatin1(w.word[4])};
    } else if (w.is("size", 3)) {
        message = Size{w.integer(1), w.integer(2)};
    } else if (w.is("load", 2)) {
        message = Load{w.word[1]};
    } else if (w.is("focus", 2)) {
        message = Focus{w.integer(1)};
    } else if (w.is("blur", 1)) {
        message = Blur{};
    } else if (w.is("key", 10)) {
        Key key;
        key.press = w.flag(1, "p", "r");
        key.key = w.integer(2);
        key.modifiers = w.integer(3);
        key.scanCode = w.unsignedInteger(4);
        key.virtualKey = w.unsignedInteger(5);
        key.nativeModifiers = w.unsignedInteger(6);
        key.autoRepeat = w.flag(7, "1", "0");
        // Kept within 16 bits because the strip casts it to quint16: 0 becomes 1 and 65536 becomes
        // 65535 instead of wrapping to 0.
        key.count = qBound(1, w.integer(8), 0xFFFF);
        if (w.word[9] != "-")
            key.text = QString::fromUtf8(QByteArray::fromHex(w.word[9]));
        message = key;
    }
    // A message may have been built from bad words, so ok decides; an unknown line leaves message
    // empty.
    return w.ok ? message : std::nullopt;
}

std::optional<ToBoard> decodeToBoard(const QByteArray& line)
{
    Words w(line);
    std::optional<ToBoard> message;
    if (w.is("loaded", 2))
        message = Loaded{w.flag(1, "1", "0")};
    else if (w.is("open", 2))
        message = Open{w.word[1]};
    else if (w.is("want-focus", 1))
        message = WantFocus{};
    else if (w.is("leave", 2))
        message = Leave{w.flag(1, "next", "prev")};
    // "leave up" builds Leave{false} but clears ok, so nothing is returned.
    return w.ok ? message : std::nullopt;
}

} // namespace clapdeck::channel
