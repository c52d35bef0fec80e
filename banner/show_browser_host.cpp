/*
 * Stands in the board's window for a browser that runs in another process: widget events become
 * messages on that process's socket, and its answers come back through onReadable to onMessage.
 * The first visible paint queues the launch and the Start message; embed sends the window's id
 * once. While this widget has the keyboard focus, it passes the keys on to the page. When the
 * channel ends, the process is stopped and the widget behaves as a plain strip.
 */
#include "show_browser_host.h"

#include "desktop_opener.h"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace clapdeck {

using channel::neutralColour;
using channel::readLines;
using channel::sendLine;

TShowBrowserHost::TShowBrowserHost(StripProcess process, QWidget* parent)
    : TInfoStrip(parent), m_process(std::move(process)), m_openUrl(&openOnDesktop)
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
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.isRelative())
        throw std::invalid_argument(QStringLiteral("Invalid address: %1").arg(url).toStdString());
    embed();
    send(channel::Load{address.toEncoded()});
}

void TShowBrowserHost::openInfoBanner()
{
    openInfoBanner(newRandomGuid);
}

void TShowBrowserHost::openInfoBanner(const GuidSource& source)
{
    Navigate(infoBannerAddress(source));
}

void TShowBrowserHost::setUrlOpener(UrlOpener opener)
{
    m_openUrl = std::move(opener);
}

void TShowBrowserHost::embed()
{
    // Tried on show and on each Navigate; while the process is not running the flag stays false,
    // so a later call can still embed.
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
    // Accepting the override makes Qt deliver the key as a KeyPress instead of firing a board
    // shortcut.
    case QEvent::ShortcutOverride:
        // Every key belongs to the page while the strip has the focus, Tab included.
        event->accept();
        return true;
    // Keys stop here, since QWidget::event would move the focus on Tab; a Leave message does that
    // instead.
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
    // Embed carries the size of its moment, so earlier resizes need no message.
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
    // Rendering a hidden widget also paints it, hence isVisible; the queued call lets this paint
    // finish before the launch.
    if (!m_started && isVisible()) {
        m_started = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_process.launch();
                send(channel::Start{});
            },
            Qt::QueuedConnection);
    }
}

void TShowBrowserHost::onReadable()
{
    QList<QByteArray> lines;
    const bool open = readLines(m_process.socket(), m_received, lines);
    for (const QByteArray& line : lines)
        onMessage(line);
    // Lines that came with the end were handled above. A closed socket stays readable, so the
    // notifier is switched off or it would keep firing; browserEnded comes last, after the process
    // was told to stop.
    if (!open) {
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
    if (!message)
        return;
    if (const auto* loaded = std::get_if<channel::Loaded>(&*message)) {
        emit loadFinished(loaded->ok);
    } else if (const auto* open = std::get_if<channel::Open>(&*message)) {
        // The address is judged on this side, whatever the sender decided: a file: address ends
        // here.
        const QUrl url = QUrl::fromEncoded(open->address, QUrl::StrictMode);
        if (mayLeaveForDesktop(url) && m_openUrl)
            m_openUrl(url);
    } else if (std::holds_alternative<channel::WantFocus>(*message)) {
        // setFocus on a widget that already has the focus raises no focusInEvent, so Focus is sent
        // directly; otherwise focusInEvent sends it.
        if (hasFocus())
            send(channel::Focus{int(Qt::MouseFocusReason)});
        else
            setFocus(Qt::MouseFocusReason);
        if (!window()->isActiveWindow())
            window()->activateWindow();
    } else if (const auto* leave = std::get_if<channel::Leave>(&*message)) {
        // A Leave that arrives after the focus has moved elsewhere must not move it a second time.
        if (hasFocus())
            focusNextPrevChild(leave->next);
    }
}

} // namespace clapdeck
