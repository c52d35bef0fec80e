// The application object: Qt's, aware of the desktop session, and the last catch for a failure
// that an event handler of a widget lets escape (see message_boxes.h).
//
// Threads: GUI thread only.
#pragma once

#include <QApplication>
#include <QSessionManager>

#include <functional>
#include <utility>

namespace clapdeck {

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    // Run when the desktop session ends the program (a quit request from the platform while
    // the main window is still open).
    void setSessionEndHandler(std::function<void()> handler) { m_sessionEnd = std::move(handler); }
    // Run for a save request of the desktop session (its manager's save-yourself, also one
    // that a log-out brings and that may still be cancelled): the program goes on.
    void setSessionSaveHandler(std::function<void()> handler)
    {
        m_sessionSave = std::move(handler);
    }
    // What a save request does; Qt delivers commitDataRequest here. `manager` may be null
    // (no session manager to answer). The board asks not to be restarted at the next log-in:
    // a sound board that opens by itself, and loads its web strip, is not what a host expects.
    void commitSession(QSessionManager* manager);
    // The window whose being open marks a quit request as the session's end.
    void setMainWindow(QWidget* window) { m_mainWindow = window; }

    bool notify(QObject* receiver, QEvent* event) override;

    // The application's message loop: QApplication::exec, marked as running while it runs.
    static int runMessageLoop();
    // True while runMessageLoop runs (a modal box's loop inside it included).
    [[nodiscard]] static bool messageLoopRuns() { return s_messageLoopRuns; }
    // Ends every event loop that runs, without leaving them ended for later ones. Inside the
    // message loop, QCoreApplication::exit ends it and every loop inside it; the message loop's
    // end clears the thread's quit flag again. Outside it (a start-up message's loop, or none),
    // that flag would stay set and every later loop, a later message box's included, would end
    // as it starts: each modal dialog that is open is done instead, which ends its own loop.
    static void endEventLoops();

protected:
    bool event(QEvent* event) override;

private:
    std::function<void()> m_sessionEnd;
    std::function<void()> m_sessionSave;
    QWidget* m_mainWindow = nullptr;
    static inline bool s_messageLoopRuns = false;
};

} // namespace clapdeck
