// The application object, failure reporting and the program's message boxes.
//
// A failure is a C++ exception. One that escapes a handler, a timer tick, a creation step or
// the destruction is caught where the event was dispatched and shown in a modal error box; the
// program then goes on with the next event. Handlers are connected through guarded(), so an
// exception is caught at the slot and never unwinds through Qt's signal emission;
// TApplication::notify only catches what an event handler of a widget lets escape.
#pragma once

#include <QApplication>
#include <QLoggingCategory>
#include <QSessionManager>
#include <QString>

#include <functional>
#include <utility>

namespace clapdeck {

// The diagnostic trail: one line per event on stderr (and so in the desktop's journal).
// Failures are warnings and always shown; the rest is info, shown with
// QT_LOGGING_RULES="clapdeck.*.info=true".
Q_DECLARE_LOGGING_CATEGORY(lcPlayback) // "clapdeck.playback": the engine's own lines
Q_DECLARE_LOGGING_CATEGORY(lcSettings) // "clapdeck.settings"

// The board reads no command line. Of argv, this keeps the program's name and Qt's options for
// reaching a display (-display and -platform, each with its value, also spelt with two dashes)
// and drops the rest, Chromium's switches for the web strip among them; the strip's process
// gets what is left. Compacts argv in place (its end stays null) and returns the new count.
int KeepDisplayArguments(int argc, char** argv);

// Hands the engine's diagnostic lines to clapdeck.playback.
void InstallEngineLog();

// The application title: the caption of the error box and of the plain message dialog.
inline constexpr const char* kApplicationTitle = "欢乐音匣";

// The text the error box shows for a failure's message: a full stop is appended when the last
// UTF-16 code unit sorts after '.'.
[[nodiscard]] QString ErrorBoxText(const QString& message);

// The message of the exception being handled (call inside a catch block), as UTF-16.
[[nodiscard]] QString CurrentExceptionMessage();

// Modal error box: application title, error icon, one OK button, ErrorBoxText(message).
void ShowErrorBox(const QString& message);
// Reports the exception being handled (call inside a catch block) with ShowErrorBox.
void ReportCurrentException();
// Wraps a handler that takes no arguments for QObject::connect: a failure it throws is reported
// with ShowErrorBox before control returns to Qt.
template <typename Handler> auto guarded(Handler handler)
{
    return [handler = std::move(handler)]() {
        try {
            handler();
        } catch (...) {
            ReportCurrentException();
        }
    };
}

// The plain message dialog: application title, no icon, one OK button, the text unchanged.
void ShowPlainMessage(const QString& text);
// An untitled system message box: caption "Error", error icon, one OK button, no owner.
void ShowSystemErrorBox(const QString& text);

// Maps the Windows font the window is designed with ("宋体") to an installed Song-style CJK
// font so that captions never show boxes.
void InstallFontSubstitutions();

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

protected:
    bool event(QEvent* event) override;

private:
    std::function<void()> m_sessionEnd;
    std::function<void()> m_sessionSave;
    QWidget* m_mainWindow = nullptr;
};

// Routes SIGTERM, SIGHUP and SIGINT into the event loop: the signal handler only writes a
// byte to a socket pair; a notifier on the other end runs the handler on the GUI thread. A
// signal ignored when the board started (SIGHUP under nohup) stays ignored; the destructor puts
// back what each signal did before.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void()> handler, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void onReadable();

    std::function<void()> m_handler;
};

} // namespace clapdeck
