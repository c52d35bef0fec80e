// The web strip's process on X11 (see strip_module_loader.h for why the browser is not in the
// board's executable).
//
// Threads: GUI thread only, except StripProcess::forBoard (in main(), before the application
// object).
#pragma once

#include <QByteArray>
#include <QList>

#include <sys/types.h>

namespace clapdeck {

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

} // namespace clapdeck
