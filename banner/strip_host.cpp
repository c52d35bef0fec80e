/*
 * Keeps the browser out of the board's GUI work, either by loading a shared module on demand or by
 * running this program again as a child at the far end of a socket pair. A StripProcess is first
 * prepared, when messages can already be queued in the socket, and launched later.
 * TShowBrowserHost turns Qt events into messages for the child and turns the child's lines into
 * signals, focus changes and opened addresses. m_pid holds the stage both classes go by: 0
 * prepared, positive started, -1 empty or stopped. When a step fails, the widget goes on as a
 * plain strip.
 */
#include "strip_host.h"

#include "program_folder.h"
#include "strip_channel.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

extern char** environ;

namespace clapdeck {

using channel::neutralColour;
using channel::readLines;
using channel::sendLine;

// ---- the strip module -----------------------------------------------------------------------

namespace {

// The module's entry points (strip_module.cpp).
using ModuleRun = int (*)(int socket, const char* received, size_t size, int* argc, char** argv);
using ModuleCreate = QWidget* (*)(QWidget* parent);
using ModuleOpenInfoBanner = void (*)(QWidget* strip);

// The strip module beside this process's executable, loaded once; null (with a warning) when it
// cannot be.
void* stripModule()
{
    // A failed load is remembered too: the initialiser runs once, so later calls return the same
    // null without a second attempt or warning.
    static void* const module = []() -> void* {
        const std::optional<std::string> folder = executableFolder();
        if (!folder) {
            qCWarning(lcBanner, "cannot find this program's folder; the strip stays plain");
            return nullptr;
        }
        // The file name is appended without a separator, so executableFolder() has to return a
        // path ending in a slash.
        const std::string path = *folder + "clapdeck-strip.so";
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror(); // NOLINT(concurrency-mt-unsafe): per thread in glibc
            qCWarning(lcBanner, "cannot load the web strip (%s); the strip stays plain",
                why ? why : path.c_str());
        }
        return handle;
    }();
    return module;
}

template <typename Function> Function moduleEntry(const char* name)
{
    void* module = stripModule();
    if (!module)
        return nullptr;
    // dlsym knows no types. Function must match the extern "C" definition in strip_module.cpp, so
    // a changed signature has to be changed in both places.
    auto* entry = reinterpret_cast<Function>(::dlsym(module, name));
    if (!entry)
        qCWarning(lcBanner, "the web strip module has no %s; the strip stays plain", name);
    return entry;
}

// The browser strip of the module inside a strip of the board's own: the window sees a TInfoStrip
// and the module keeps its classes to itself.
class TModuleStrip : public TInfoStrip {
public:
    TModuleStrip(QWidget* strip, ModuleOpenInfoBanner open, QWidget* parent)
        : TInfoStrip(parent), m_strip(strip), m_open(open)
    {
        // Adding the strip to the layout makes it a child of this widget, which then deletes it;
        // m_strip is only a borrowed pointer.
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(strip);
        setFocusProxy(strip);
    }

    void openInfoBanner() override { m_open(m_strip); }

private:
    QWidget* m_strip;
    ModuleOpenInfoBanner m_open;
};

} // namespace

int runStripModuleIfAsked(int& argc, char** argv)
{
    const std::optional<pid_t> board = channel::askedToRun(argc, argv);
    if (!board)
        return -1;
    const int socket = channel::kFd;
    // The module (Chromium's code with it) loads only once the board's window is up.
    QByteArray received;
    // Returns 0 here and not -1, because -1 tells main() that the option was absent.
    if (!channel::awaitStart(socket, *board, received))
        return 0;
    // Bytes already read while waiting cannot be read from the socket again, so they travel with
    // the call; received outlives it.
    const auto run = moduleEntry<ModuleRun>("clapdeck_strip_run");
    return run
        ? run(socket, received.constData(), static_cast<size_t>(received.size()), &argc, argv)
        : 0;
}

TInfoStrip* newInProcessShowBrowser(QWidget* parent)
{
    const auto create = moduleEntry<ModuleCreate>("clapdeck_strip_create");
    const auto open = moduleEntry<ModuleOpenInfoBanner>("clapdeck_strip_open_info_banner");
    // Both entries are checked before anything is created, so a TModuleStrip never holds a null
    // function.
    if (!create || !open)
        return new TInfoStrip(parent);
    auto* strip = new TModuleStrip(create(nullptr), open, parent);
    return strip;
}

// ---- StripProcess -----------------------------------------------------------------------------

namespace {

// Decides before the application object exists, as Qt will: the platform named in
// QT_QPA_PLATFORM, else X11 wherever there is an X display. On a Wayland session the strip's
// process sees Qt's choice and ends at once if it is not X11.
bool mayRunOnX11()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Only the start of the value counts: "xcb" passes, while "wayland;xcb" does not and leads to
    // an empty StripProcess.
    if (!platform.isEmpty())
        return platform.startsWith("xcb");
    return !qEnvironmentVariableIsEmpty("DISPLAY");
}

// Asks the strip's process to end and reaps it. A strip that is stopped or hung is not waited
// for: after kStopGraceMs it is killed.
void endProcess(pid_t pid)
{
    constexpr int kStopGraceMs = 2000;
    constexpr int kPollMs = 5;
    ::kill(pid, SIGTERM);
    // At most 2000 / 5 = 400 polls, with the caller blocked meanwhile. EINTR just polls again;
    // another error, such as ECHILD, means there is no child left to reap.
    for (int waited = 0; waited < kStopGraceMs; waited += kPollMs) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        ::usleep(kPollMs * 1000);
    }
    qCWarning(lcBanner, "the strip's browser process did not end within %d ms; it is killed",
        kStopGraceMs);
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so a blocking wait is enough; it is repeated after a signal so
    // that no zombie remains.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

} // namespace

StripProcess::StripProcess(StripProcess&& other) noexcept
{
    *this = std::move(other);
}

StripProcess& StripProcess::operator=(StripProcess&& other) noexcept
{
    // Our own child and descriptors are released before being overwritten, and the source is left
    // with -1 so that its destructor neither closes nor kills what has moved here. Without the
    // self check, an object assigned to itself would stop its own process.
    if (this != &other) {
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_socket = std::exchange(other.m_socket, -1);
        m_childSocket = std::exchange(other.m_childSocket, -1);
        m_program = std::exchange(other.m_program, {});
        m_args = std::exchange(other.m_args, {});
    }
    return *this;
}

StripProcess::~StripProcess()
{
    stop();
}

void StripProcess::stop()
{
    if (m_socket >= 0)
        ::close(std::exchange(m_socket, -1));
    if (m_childSocket >= 0)
        ::close(std::exchange(m_childSocket, -1));
    // A prepared process has m_pid 0 and must not get this far: kill() with 0 signals the caller's
    // whole process group.
    if (m_pid > 0)
        endProcess(std::exchange(m_pid, -1));
    // Takes a prepared process from 0 to -1, so isRunning() turns false. Calling stop() again then
    // does nothing.
    m_pid = -1;
}

StripProcess StripProcess::forBoard(int argc, char** argv)
{
    if (!mayRunOnX11())
        return {};
    // The strip's process runs this program again (the option leads its main() to
    // runStripModuleIfAsked), with the arguments main() kept (KeepDisplayArguments: the display
    // options alone) for its application object.
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args << QByteArray(argv[i]);
    // This path names the running executable whatever argv[0] or the working directory say.
    return prepare("/proc/self/exe", args);
}

StripProcess StripProcess::prepare(const QByteArray& program, const QList<QByteArray>& args)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    StripProcess process;
    // 0 already counts as running, which lets embed() and Navigate() send before there is a child.
    process.m_pid = 0;
    process.m_socket = ends[0];
    process.m_childSocket = ends[1];
    process.m_program = program;
    process.m_args = args;
    return process;
}

StripProcess StripProcess::spawn(const QByteArray& program, const QList<QByteArray>& args)
{
    StripProcess process = prepare(program, args);
    process.launch();
    return process;
}

void StripProcess::launch()
{
    // Only a prepared process passes: an empty, started or stopped one has another m_pid.
    if (m_pid != 0 || m_childSocket < 0)
        return;
    // dup2 onto the descriptor the strip expects clears close-on-exec there.
    const int child = ::fcntl(m_childSocket, F_DUPFD_CLOEXEC, channel::kFd + 1);
    ::close(std::exchange(m_childSocket, -1));
    // argv points into these arrays, so words must live until posix_spawn returns. The board's pid
    // ends the last word, where askedToRun looks for it in the child.
    QList<QByteArray> words{m_program};
    words << m_args << QByteArray(channel::kOption) + QByteArray::number(::getpid());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // child was duplicated to kFd + 1 or above, so source and target differ; a plain dup2 onto the
    // same number would leave close-on-exec set.
    posix_spawn_file_actions_adddup2(&actions, child, channel::kFd);
    pid_t pid = -1;
    const int failed = child < 0
        ? errno
        : ::posix_spawn(&pid, m_program.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The board must not keep a copy of the strip's end, or its own socket would never report end
    // of file when the child dies.
    if (child >= 0)
        ::close(child);
    if (failed != 0) {
        qCWarning(lcBanner, "cannot start the web strip's process (%s); the strip stays plain",
            qPrintable(qt_error_string(failed)));
        stop();
        return;
    }
    m_pid = pid;
}

// ---- TShowBrowserHost -------------------------------------------------------------------------

TShowBrowserHost::TShowBrowserHost(StripProcess process, QWidget* parent)
    : TInfoStrip(parent),
      m_process(std::move(process)),
      m_openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
    setFocusPolicy(Qt::StrongFocus);
    // The strip's process puts its window inside this one.
    setAttribute(Qt::WA_NativeWindow);
    if (m_process.socket() >= 0) {
        m_notifier = new QSocketNotifier(m_process.socket(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &TShowBrowserHost::onReadable);
    }
}

TShowBrowserHost::~TShowBrowserHost()
{
    m_process.stop();
}

void TShowBrowserHost::Navigate(const QString& url)
{
    // An address without a scheme, such as "example/page", is relative and throws before anything
    // is sent.
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.isRelative())
        throw std::invalid_argument(QStringLiteral("Invalid address: %1").arg(url).toStdString());
    // Embed has to precede Load on the socket, even if the widget has not been shown yet.
    embed();
    send(channel::Load{address.toEncoded()});
}

void TShowBrowserHost::openInfoBanner()
{
    openInfoBanner(newRandomGuid);
}

void TShowBrowserHost::openInfoBanner(const GuidSource& source)
{
    const QString guid = CreateGuidString(true, source);
    Navigate(infoPageAddress(infoServerHost(), guid));
}

void TShowBrowserHost::setUrlOpener(UrlOpener opener)
{
    m_openUrl = std::move(opener);
}

void TShowBrowserHost::embed()
{
    // Navigate() and showEvent() both come here; the flag lets Embed go out once.
    if (m_embedded || !m_process.isRunning())
        return;
    m_embedded = true;
    send(channel::Embed{winId(), width(), height(), neutralColour(this)});
}

void TShowBrowserHost::send(const channel::ToStrip& message)
{
    sendLine(m_process.socket(), channel::encode(message));
}

bool TShowBrowserHost::event(QEvent* event)
{
    if (!m_process.isRunning())
        return TInfoStrip::event(event); // a plain strip
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Every key belongs to the page while the strip has the focus, Tab included.
        event->accept();
        return true;
    // Taken before QWidget::event sees them, as that would use Tab to move the focus.
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        forwardKey(static_cast<QKeyEvent*>(event));
        return true;
    default:
        return TInfoStrip::event(event);
    }
}

void TShowBrowserHost::forwardKey(const QKeyEvent* key)
{
    send(channel::Key{key->type() == QEvent::KeyPress, key->key(), int(key->modifiers()),
        key->nativeScanCode(), key->nativeVirtualKey(), key->nativeModifiers(), key->isAutoRepeat(),
        key->count(), key->text()});
}

void TShowBrowserHost::focusInEvent(QFocusEvent* event)
{
    send(channel::Focus{int(event->reason())});
}

void TShowBrowserHost::focusOutEvent(QFocusEvent*)
{
    send(channel::Blur{});
}

void TShowBrowserHost::resizeEvent(QResizeEvent*)
{
    // Before that no message is needed, since Embed carries the size current when it is sent.
    if (m_embedded)
        send(channel::Size{width(), height()});
}

void TShowBrowserHost::showEvent(QShowEvent*)
{
    embed();
}

void TShowBrowserHost::paintEvent(QPaintEvent* event)
{
    TInfoStrip::paintEvent(event);
    // A hidden widget can be painted too, for instance by grab(), and that must not start the
    // browser.
    if (!m_started && isVisible()) {
        m_started = true;
        // Queued so that the paint finishes before the process is spawned. With this as context,
        // Qt drops the call if the widget is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_process.launch();
                // Follows whatever was queued earlier, such as Embed and Load; the child's
                // awaitStart collects those and hands them on.
                send(channel::Start{});
            },
            Qt::QueuedConnection);
    }
}

void TShowBrowserHost::onReadable()
{
    QList<QByteArray> lines;
    const bool open = readLines(m_process.socket(), m_received, lines);
    // Lines that arrived together with the end of the stream are still handled before the shutdown
    // below.
    for (const QByteArray& line : lines)
        onMessage(line);
    if (!open) {
        // Disabled before stop() closes the descriptor, whose number could be reused by another
        // file.
        m_notifier->setEnabled(false);
        m_received.clear();
        m_process.stop();
        qCWarning(lcBanner,
            "the strip's browser process has ended or sent what it never sends; the strip stays "
            "plain");
        emit browserEnded();
    }
}

void TShowBrowserHost::onMessage(const QByteArray& line)
{
    const std::optional<channel::ToBoard> message = channel::decodeToBoard(line);
    // A line that cannot be decoded is skipped and the connection stays up.
    if (!message)
        return;
    if (const auto* loaded = std::get_if<channel::Loaded>(&*message)) {
        emit loadFinished(loaded->ok);
    } else if (const auto* open = std::get_if<channel::Open>(&*message)) {
        const QUrl url = QUrl::fromEncoded(open->address, QUrl::StrictMode);
        // An address that isWebAddress refuses is dropped, and so is one that arrives while no
        // opener is set.
        if (channel::isWebAddress(url) && m_openUrl)
            m_openUrl(url);
    } else if (std::holds_alternative<channel::WantFocus>(*message)) {
        // setFocus() on a widget that already has the focus causes no focusInEvent, so Focus is
        // sent by hand; otherwise focusInEvent sends it.
        if (hasFocus())
            send(channel::Focus{int(Qt::MouseFocusReason)});
        else
            setFocus(Qt::MouseFocusReason);
        if (!window()->isActiveWindow())
            window()->activateWindow();
    } else if (const auto* leave = std::get_if<channel::Leave>(&*message)) {
        // The focus may have moved on while the message was under way; moving it again would then
        // take it from another widget.
        if (hasFocus())
            focusNextPrevChild(leave->next);
    }
}

} // namespace clapdeck
