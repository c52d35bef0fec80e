#include "strip_client.h"

#include "browser_environment.h"
#include "show_browser.h"
#include "strip_channel.h"

#include <QApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QWindow>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace clapdeck {

using channel::readLines;
using channel::sendLine;
using channel::takeLines;

namespace {

// The strip's process: the strip's browser in a window of its own, embedded in the board's
// window, driven by the board through the socket.
class StripClient : public QObject {
public:
    StripClient(int socket, QByteArray received)
        : m_socket(socket),
          m_notifier(socket, QSocketNotifier::Read),
          m_received(std::move(received))
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &StripClient::onReadable);
        m_strip = std::make_unique<TShowBrowser>();
        m_strip->setUrlOpener([this](const QUrl& url) { send(channel::Open{url.toEncoded()}); });
        m_strip->setFocusHooks(
            [this] {
                if (!m_boardFocus)
                    send(channel::WantFocus{});
            },
            [this](bool next) {
                send(channel::Leave{next});
                return true;
            });
        connect(m_strip.get(), &TShowBrowser::loadFinished, this,
            [this](bool ok) { send(channel::Loaded{ok}); });
        // Chromium starts here; then what the board asked for meanwhile (the window to embed
        // in, the page to load).
        m_strip->createBrowser();
        for (const QByteArray& line : takeLines(m_received))
            onMessage(line);
    }

    ~StripClient() override
    {
        m_strip.reset(); // before the board's window it lives in
        delete m_host;
    }

private:
    void send(const channel::ToBoard& message) { sendLine(m_socket, channel::encode(message)); }

    void onReadable()
    {
        QList<QByteArray> lines;
        const bool open = readLines(m_socket, m_received, lines);
        for (const QByteArray& line : lines)
            onMessage(line);
        if (!open) {
            m_notifier.setEnabled(false);
            QCoreApplication::quit(); // the board has gone
        }
    }

    void onMessage(const QByteArray& line)
    {
        const std::optional<channel::ToStrip> message = channel::decodeToStrip(line);
        if (!message)
            return; // none of ours: a newer board's, say
        if (const auto* key = std::get_if<channel::Key>(&*message))
            deliverKey(*key);
        else if (const auto* load = std::get_if<channel::Load>(&*message))
            this->load(QUrl::fromEncoded(load->address));
        else if (const auto* focus = std::get_if<channel::Focus>(&*message))
            takeFocus(static_cast<Qt::FocusReason>(focus->reason));
        else if (std::holds_alternative<channel::Blur>(*message))
            dropFocus();
        else if (const auto* embed = std::get_if<channel::Embed>(&*message))
            this->embed(embed->window, QSize(embed->width, embed->height), QColor(embed->colour));
        else if (const auto* size = std::get_if<channel::Size>(&*message))
            m_strip->resize(size->width, size->height);
    }

    void load(const QUrl& url)
    {
        try {
            m_strip->Navigate(QString::fromUtf8(url.toEncoded()));
        } catch (const std::invalid_argument& e) {
            qCWarning(lcBanner, "%s", e.what());
        }
    }

    void embed(WId hostWindow, QSize size, QColor colour)
    {
        if (m_host)
            return;
        QPalette palette = m_strip->palette();
        palette.setColor(QPalette::Button, colour);
        palette.setColor(QPalette::Window, colour);
        m_strip->setPalette(palette);
        // A window whose parent is another process's window: Qt treats it as embedded (XEmbed's
        // client side) and never asks the window manager to activate it.
        m_host = QWindow::fromWinId(hostWindow);
        m_strip->winId();
        m_strip->windowHandle()->setParent(m_host);
        m_strip->setGeometry(0, 0, size.width(), size.height());
        m_strip->installEventFilter(this);
        m_strip->show();
        // Active for good, as far as this process knows (the X input focus stays with the board):
        // the page has the keyboard focus exactly while the strip's focus widget has it.
        m_strip->windowHandle()->requestActivate();
        startupMark("strip: embedded");
    }

    void takeFocus(Qt::FocusReason reason)
    {
        m_boardFocus = true;
        if (m_strip->isActiveWindow()) {
            giveFocus(reason);
            return;
        }
        // The page learns how the focus came (Tab puts it on the first link) only from a focus
        // change while the window is active: once it is, the focus is given again.
        m_pendingFocus = reason;
        if (QWindow* window = m_strip->windowHandle())
            window->requestActivate();
    }

    // A new focus-in, so that the page hears the reason (Tab puts it on the first link).
    void giveFocus(Qt::FocusReason reason)
    {
        if (QWidget* focused = m_strip->focusWidget())
            focused->clearFocus();
        m_strip->setFocus(reason);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        // On activation Qt focuses the strip by itself: the page has the focus only when the
        // board gives it.
        if (event->type() == QEvent::WindowActivate) {
            QMetaObject::invokeMethod(
                this,
                [this, reason = std::exchange(m_pendingFocus, std::nullopt)] {
                    if (m_boardFocus)
                        giveFocus(reason.value_or(Qt::OtherFocusReason));
                    else if (QWidget* focused = m_strip->focusWidget())
                        focused->clearFocus();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

    void dropFocus()
    {
        m_boardFocus = false;
        m_pendingFocus.reset();
        if (QWidget* focused = m_strip->focusWidget())
            focused->clearFocus();
    }

    void deliverKey(const channel::Key& key)
    {
        QWindow* window = m_strip->windowHandle();
        if (!window || !m_boardFocus)
            return;
        const auto modifiers = Qt::KeyboardModifiers(key.modifiers);
        const auto count = static_cast<quint16>(key.count);
        // As Qt delivers a key from the window system: a press is first offered as a shortcut.
        if (key.press) {
            QKeyEvent override(QEvent::ShortcutOverride, key.key, modifiers, key.scanCode,
                key.virtualKey, key.nativeModifiers, key.text, key.autoRepeat, count);
            QCoreApplication::sendEvent(window, &override);
        }
        QKeyEvent event(key.press ? QEvent::KeyPress : QEvent::KeyRelease, key.key, modifiers,
            key.scanCode, key.virtualKey, key.nativeModifiers, key.text, key.autoRepeat, count);
        QCoreApplication::sendEvent(window, &event);
    }

    int m_socket;
    QSocketNotifier m_notifier;
    QByteArray m_received;
    std::unique_ptr<TShowBrowser> m_strip;
    QWindow* m_host = nullptr;
    bool m_boardFocus = false;
    std::optional<Qt::FocusReason> m_pendingFocus;
};

} // namespace

int runStrip(int socket, pid_t board, int& argc, char** argv)
{
    QByteArray received;
    if (!channel::awaitStart(socket, board, received))
        return 0; // the board has gone, or holds its own browser
    return runStartedStrip(socket, std::move(received), argc, argv);
}

int runStartedStrip(int socket, QByteArray received, int& argc, char** argv)
{
    startupMark("strip: starting");

    // Still the process's only thread: what the environment must hold is put there now.
    prepareBrowserEnvironment();
    // The strip draws with Qt Quick's software renderer and Chromium composes its frames in
    // software: no OpenGL is loaded for a strip this small.
    NoOpenGl noOpenGl;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // The desktop session knows the board alone: the strip is no client of it, to be saved or
    // restarted.
    qunsetenv("SESSION_MANAGER");
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != u"xcb")
        return 0; // cannot be embedded: the board holds its own browser then
    startupMark("strip: application object");
    int status = 0;
    {
        StripClient client(socket, std::move(received));
        status = QApplication::exec();
    }
    return status;
}

int runStripIfAsked(int& argc, char** argv)
{
    const std::optional<pid_t> board = channel::askedToRun(argc, argv);
    return board ? runStrip(channel::kFd, *board, argc, argv) : -1;
}

} // namespace clapdeck
