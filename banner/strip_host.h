// The board's side of the web strip. The browser (Qt WebEngine) is not part of the board's
// executable: linking it would load Chromium's code before main() on every start
// (bench/app/start_bench.py measures the start) into a process that never runs it. It lives in the
// strip module (clapdeck-strip.so, beside the executable), which only the process that runs the
// browser loads:
// - on X11, a process of the strip's own (StripProcess), whose window the board embeds in a
//   TShowBrowserHost;
// - elsewhere (Wayland: no window of another process can be embedded), the board's own process,
//   through newInProcessShowBrowser.
//
// Threads: GUI thread only, except StripProcess::forBoard and runStripModuleIfAsked (in main(),
// before the application object).
#pragma once

#include "info_address.h"
#include "info_strip.h"
#include "no_opengl.h"
#include "strip_channel.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <sys/types.h>

#include <functional>

class QSocketNotifier;

namespace clapdeck {

// First thing in the board's main(): when argv asks for the strip's process (StripProcess::spawn's
// option), waits for the board's "start", loads the strip module and runs the strip until the
// board goes, and returns the exit status (0 when the module cannot be loaded: the board's strip
// stays plain); otherwise returns -1 at once.
int runStripModuleIfAsked(int& argc, char** argv);

// The browser strip in this process, from the strip module (as TShowBrowser behaves); a plain
// strip, with a warning, when the module cannot be loaded.
TInfoStrip* newInProcessShowBrowser(QWidget* parent);

// The strip's browser in a process of its own: the process id and this end of the socket the
// two talk over. Moving it hands the process on; destroying or stop() ends the process.
//
// The board prepares it first thing in main() (forBoard) and TShowBrowserHost launches it once the
// board's window is on the screen: the board's executable again (runStripModuleIfAsked), which
// loads the strip module, creates its own application
// object and the browser, embeds its window and loads the info page on the other core, while the
// board's GUI thread stays free for clicks. The board's own process never starts Chromium nor
// OpenGL. The strip's window is an X11 child window inside TShowBrowserHost's native window; keys
// reach it through the socket, mouse input directly from the X server. Where Qt does not run on
// X11 the strip's process ends without having started.
class StripProcess {
public:
    StripProcess() = default;
    StripProcess(StripProcess&& other) noexcept;
    StripProcess& operator=(StripProcess&& other) noexcept;
    StripProcess(const StripProcess&) = delete;
    StripProcess& operator=(const StripProcess&) = delete;
    ~StripProcess();

    // To be called in main() before the application object: when the program is about to run on
    // X11 (QT_QPA_PLATFORM, or else the session), prepares the strip's process (this program
    // again, with argv's arguments, which main() has cut down to the display options);
    // otherwise returns an empty one.
    static StripProcess forBoard(int argc, char** argv);
    // Prepares program with args and a channel::kOption option, without starting it: what is sent
    // meanwhile waits in the socket. That program's main() hands the option to
    // runStripModuleIfAsked (the board) or runStripIfAsked (a program that links the browser
    // itself: the strip's tests).
    static StripProcess prepare(const QByteArray& program, const QList<QByteArray>& args);
    // prepare, then launch.
    static StripProcess spawn(const QByteArray& program, const QList<QByteArray>& args);
    // Starts a prepared process (once); when it cannot start, the process is stopped.
    void launch();

    // Prepared or started, and not stopped.
    [[nodiscard]] bool isRunning() const { return m_pid >= 0; }
    // The process id; 0 while prepared, negative once stopped.
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] int socket() const { return m_socket; }
    // Ends the process (SIGTERM) and reaps it; one that has not ended about two seconds later
    // (stopped, or hung) is killed.
    void stop();

private:
    pid_t m_pid = -1;
    int m_socket = -1;
    int m_childSocket = -1; // the strip's end until launch
    QByteArray m_program;
    QList<QByteArray> m_args;
};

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
