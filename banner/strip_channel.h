// The socket between the board and the web strip's process, and what both ends of it share.
//
// One message a line, words separated by single spaces; addresses travel encoded, texts as hex.
// Board to strip:  start   embed <window> <width> <height> <#rrggbb>   size <width> <height>
//                  load <address>   focus <Qt::FocusReason>   blur
//                  key <p|r> <key> <modifiers> <scan code> <virtual key> <native modifiers>
//                      <auto-repeat 0|1> <count> <text as hex, or ->
// Strip to board:  loaded <0|1>   open <address>   want-focus   leave <next|prev>
//
// Both ends of one build speak the same version: the board and its strip module are installed
// and copied together.
#pragma once

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <variant>

class QUrl;
class QWidget;

Q_DECLARE_LOGGING_CATEGORY(lcBanner)

namespace clapdeck {
// Where the strip hands the addresses that leave it for the desktop; openOnDesktop
// (desktop_opener.h) unless replaced.
using UrlOpener = std::function<void(const QUrl&)>;
} // namespace clapdeck

namespace clapdeck::channel {

// The option and descriptor that hand the strip's end of the socket to a program started with
// StripProcess::spawn.
inline constexpr char kOption[] = "--clapdeck-strip-channel=";
inline constexpr int kFd = 3;

// The longest line either side accepts: the longest message is an address of a link in the page.
inline constexpr qsizetype kMaxLine = 16 * 1024;

// Sends one line; a board or strip that has gone shows as end of file on the other side.
void sendLine(int socket, const QByteArray& line);
// Reads what is there without waiting, at most some tens of KiB a call (a socket notifier calls
// again for the rest, so a flood never holds the thread), and appends the complete lines to
// lines; pending keeps the start of an unfinished line between calls. Returns false at end of
// file, on an error, or when a line grows past kMaxLine: the other side is then taken as broken.
bool readLines(int socket, QByteArray& pending, QList<QByteArray>& lines);
// Takes the complete lines out of buffer, in one pass.
QList<QByteArray> takeLines(QByteArray& buffer);

// The board's process id when argv carries kOption (the socket is then kFd, made close-on-exec
// here); nothing otherwise.
std::optional<pid_t> askedToRun(int argc, char** argv);

// In the strip's process, first: ties the process to the board (it ends with the board) and
// blocks until the board sends "start"; what arrives before it is left in received. False when
// the board has gone (or closed the socket) first.
bool awaitStart(int socket, pid_t board, QByteArray& received);

// ---- the messages -------------------------------------------------------------------------

// Board to strip.
struct Start {
    bool operator==(const Start&) const = default;
};
struct Embed {
    quint64 window = 0; // the board's window to embed in
    int width = 0;
    int height = 0;
    QString colour; // #rrggbb
    bool operator==(const Embed&) const = default;
};
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
struct Load {
    QByteArray address; // encoded
    bool operator==(const Load&) const = default;
};
struct Focus {
    int reason = 0; // Qt::FocusReason
    bool operator==(const Focus&) const = default;
};
struct Blur {
    bool operator==(const Blur&) const = default;
};
struct Key {
    bool press = true;
    int key = 0;
    int modifiers = 0; // Qt::KeyboardModifiers
    quint32 scanCode = 0;
    quint32 virtualKey = 0;
    quint32 nativeModifiers = 0;
    bool autoRepeat = false;
    int count = 1;
    QString text;
    bool operator==(const Key&) const = default;
};
using ToStrip = std::variant<Start, Embed, Size, Load, Focus, Blur, Key>;

// Strip to board.
struct Loaded {
    bool ok = false;
    bool operator==(const Loaded&) const = default;
};
struct Open {
    QByteArray address; // encoded
    bool operator==(const Open&) const = default;
};
struct WantFocus {
    bool operator==(const WantFocus&) const = default;
};
struct Leave {
    bool next = true;
    bool operator==(const Leave&) const = default;
};
using ToBoard = std::variant<Loaded, Open, WantFocus, Leave>;

// A message as its line (without the newline).
QByteArray encode(const ToStrip& message);
QByteArray encode(const ToBoard& message);
// The message a line carries; nothing for a line that is none of them, or whose words are not
// what that message takes.
std::optional<ToStrip> decodeToStrip(const QByteArray& line);
std::optional<ToBoard> decodeToBoard(const QByteArray& line);

// The strip's plain colour (the window's button colour), as #rrggbb.
QString neutralColour(const QWidget* widget);

} // namespace clapdeck::channel
