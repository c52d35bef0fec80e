/*
 * Carries failures, session requests and termination signals to code running on the event loop,
 * and builds the modal boxes that tell the user about them. An exception caught by notify or
 * guarded() has its text read and shown while the catch block is still active. Session saves and
 * quit events reach their handlers only while the window given to setMainWindow is visible.
 * Signals cross into the loop through the socket pair and action tables below; these are
 * process-wide, so TerminationSignals expects to be the one live object of its kind.
 */
#include "Application.h"

#include "bass.h"

#include <QFont>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstddef>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(clapdeck::lcPlayback, "clapdeck.playback", QtWarningMsg)
Q_LOGGING_CATEGORY(clapdeck::lcSettings, "clapdeck.settings", QtWarningMsg)

namespace clapdeck {

// For {app, --foo, -display, :1} the switch is skipped, the pair moves down to slots 1 and 2, slot
// 3 becomes null and 3 is returned. Writing in place is possible because kept never passes the
// index being read.
int KeepDisplayArguments(int argc, char** argv)
{
    int kept = argc > 0 ? 1 : 0;
    // Stopping one short of the end drops an option that has no value after it, so argv[++i] stays
    // inside the array.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "-display" || name == "--display" || name == "-platform"
            || name == "--platform") {
            argv[kept++] = argv[i];
            argv[kept++] = argv[++i];
        }
    }
    argv[kept] = nullptr;
    return kept;
}

void InstallEngineLog()
{
    // The message goes through "%s" so that a percent sign in it is printed, not read as a format.
    setEngineLogHandler([](EngineLogLevel level, const char* message) {
        if (level == EngineLogLevel::Warning)
            qCWarning(lcPlayback, "%s", message);
        else
            qCInfo(lcPlayback, "%s", message);
    });
}

QString ErrorBoxText(const QString& message)
{
    // "Disk failed" gains a full stop because 'd' sorts after '.', while text ending in '.', '!'
    // or ')' is left as it is.
    if (!message.isEmpty() && message.back() > QChar(u'.'))
        return message + u'.';
    return message;
}

QString CurrentExceptionMessage()
{
    try {
        // Rethrowing is how the active exception's type is recovered here; with none active, this
        // statement would terminate the program.
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

void ShowErrorBox(const QString& message)
{
    // activeWindow() may be null, in which case the box simply has no parent.
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle),
        ErrorBoxText(message), QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

void ReportCurrentException()
{
    ShowErrorBox(CurrentExceptionMessage());
}

void ShowPlainMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text,
        QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageDialog"));
    box.exec();
}

void ShowSystemErrorBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("SystemMessageBox"));
    box.exec();
}

void InstallFontSubstitutions()
{
    const QStringList songFonts{QStringLiteral("AR PL UMing CN"),
        QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Noto Sans CJK SC")};
    // Qt tries substitutes in list order. Both spellings of the font's name get the same list, so
    // either one resolves alike.
    QFont::insertSubstitutions(QStringLiteral("宋体"), songFonts);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), songFonts);
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // A save-yourself of the desktop session is not its end: a session save, or a log-out
    // that another program may still cancel. The end ("die") arrives as a Quit event (see
    // event()).
    connect(this, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager& manager) { commitSession(&manager); });
    connect(this, &QGuiApplication::saveStateRequest, this,
        [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
}

void TApplication::commitSession(QSessionManager* manager)
{
    if (manager)
        manager->setRestartHint(QSessionManager::RestartNever);
    if (m_sessionSave && m_mainWindow && m_mainWindow->isVisible())
        m_sessionSave();
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // Must run inside this catch block, since it rethrows the active exception to read its
        // message. The false returned afterwards tells the sender that the event was not handled.
        ReportCurrentException();
        return false;
    }
}

bool TApplication::event(QEvent* event)
{
    // A quit request from the platform while the main window is still open is the end of the
    // desktop session; after a normal close the window is already hidden.
    if (event->type() == QEvent::Quit && m_sessionEnd && m_mainWindow
        && m_mainWindow->isVisible()) {
        // The base class does not see this event, so the handler itself has to end the message
        // loop.
        m_sessionEnd();
        return true;
    }
    return QApplication::event(event);
}

namespace {

// Index 0 is the end the signal handler writes to, index 1 the end the notifier watches; -1 marks
// an end that is not open.
int g_signalFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    // The handler can interrupt code that is about to read errno, so the value is put back before
    // returning.
    const int savedErrno = errno;
    const char byte = 1;
    // If the socket buffer is full the byte is lost without harm: those already waiting still wake
    // the notifier.
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &byte, 1);
    errno = savedErrno;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr std::size_t kSignalCount = std::size(kTerminationSignals);

// What each signal did before the board took it over; restored at the end.
struct sigaction g_previousActions[kSignalCount];
bool g_taken[kSignalCount] = {};

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler))
{
    // Without the pair no signal is taken over, and each keeps the action it had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return;
    // Non-blocking ends keep the write from hanging inside a signal handler and let the read loop
    // in onReadable stop once the data is used up.
    for (int fd : g_signalFds)
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::onReadable);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        const int sig = kTerminationSignals[i];
        // A signal the caller ignores (nohup ignores SIGHUP) stays ignored.
        if (::sigaction(sig, nullptr, &g_previousActions[i]) != 0
            || g_previousActions[i].sa_handler == SIG_IGN)
            continue;
        // Only slots marked here are restored by the destructor; a skipped or failed signal stays
        // false.
        g_taken[i] = ::sigaction(sig, &action, nullptr) == 0;
    }
}

TerminationSignals::~TerminationSignals()
{
    // Actions go back before the descriptors close, so the handler cannot write to a closed or
    // reused descriptor.
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (std::exchange(g_taken[i], false))
            ::sigaction(kTerminationSignals[i], &g_previousActions[i], nullptr);
    }
    for (int& fd : g_signalFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::onReadable()
{
    char buffer[16];
    // Empties the socket so the notifier does not fire again for old bytes. Three signals arriving
    // before the loop gets here lead to one handler call.
    while (::read(g_signalFds[1], buffer, sizeof buffer) > 0) { }
    if (m_handler)
        m_handler();
}

} // namespace clapdeck
