// The board's side of the web strip when its browser runs in a process of its own.
//
// Threads: GUI thread only.
#pragma once

#include "info_address.h"
#include "info_strip.h"
#include "strip_channel.h"
#include "strip_process.h"

#include <QByteArray>

#include <sys/types.h>

class QSocketNotifier;

namespace clapdeck {

// The web strip as the board holds it when the browser runs in a StripProcess: a native child
// window in the button colour, which the strip's process fills with its own window as soon as
// that exists (the browser inside it still covered by the plain strip until its first page is
// drawn). Its first paint on the screen launches the strip's process. The board's GUI thread does
// no browser work: creating, navigating and focusing the strip are messages on the socket. Keys the
// strip receives while it has the focus are handed to the page; a click or wheel turn into the page
// asks the board for the focus; Tab past the page's last link gives it back. If the strip's process
// cannot run, or ends, the strip stays plain. X11 only.
class TShowBrowserHost : public TInfoStrip {
    Q_OBJECT

public:
    explicit TShowBrowserHost(StripProcess process, QWidget* parent = nullptr);
    ~TShowBrowserHost() override;

    // As TShowBrowser's.
    void Navigate(const QString& url);
    void openInfoBanner() override;
    void openInfoBanner(const GuidSource& source);
    void setUrlOpener(UrlOpener opener);

    // The strip's process id; not positive once it has ended.
    [[nodiscard]] pid_t browserProcess() const { return m_process.pid(); }

signals:
    // A load in the strip has finished (ok false: it failed or was refused).
    void loadFinished(bool ok);
    // The strip's process went away (it crashed or was killed); the strip stays plain.
    void browserEnded();

protected:
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void embed();
    void send(const channel::ToStrip& message);
    void onReadable();
    void onMessage(const QByteArray& line);
    void forwardKey(const QKeyEvent* key);

    StripProcess m_process;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_received;
    bool m_embedded = false;
    bool m_started = false;
    UrlOpener m_openUrl;
};

} // namespace clapdeck
