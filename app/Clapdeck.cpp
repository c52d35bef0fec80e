// The board's entry: the application object, the one main window, the message loop and the
// exit sequence.
#include "Application.h"
#include "MainForm_Unit.h"
#include "strip_host.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QTimer>
#include <QWindow>

#include <optional>
#include <thread>

namespace {

// On the start-up trail: when the window is first exposed and when that first frame has been
// handled, and the longest the GUI thread was held in the first two seconds after the window
// was shown (how late a 10 ms timer came, at worst). Nothing runs when the trail is off.
class StartupWatch : public QObject {
public:
    explicit StartupWatch(QWidget* window)
    {
        if (!clapdeck::lcStartup().isInfoEnabled())
            return;
        window->winId();
        window->windowHandle()->installEventFilter(this);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTickMs);
        connect(&m_timer, &QTimer::timeout, this, &StartupWatch::tick);
        m_since.start();
        m_last = 0;
        m_timer.start();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            clapdeck::startupMark("window exposed");
            QMetaObject::invokeMethod(
                this, [] { clapdeck::startupMark("first frame handled"); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    static constexpr int kTickMs = 10;
    static constexpr int kWatchMs = 2000;

    void tick()
    {
        const qint64 now = m_since.nsecsElapsed();
        const double late = static_cast<double>(now - m_last) / 1e6 - kTickMs;
        if (late > m_worst) {
            m_worst = late;
            m_worstAt = static_cast<double>(m_last) / 1e6;
        }
        m_last = now;
        if (now / 1000000 >= kWatchMs) {
            m_timer.stop();
            qCInfo(clapdeck::lcStartup,
                "longest GUI thread stall in the first %d ms after show: %.1f ms (from +%.1f ms "
                "after show)",
                kWatchMs, m_worst, m_worstAt);
        }
    }

    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_last = 0;
    double m_worst = 0;
    double m_worstAt = 0;
};

} // namespace

int main(int argc, char** argv)
{
    using namespace clapdeck;
    // This program is also the web strip's process (see StripProcess).
    if (const int status = runStripModuleIfAsked(argc, argv); status >= 0)
        return status;
    startupMark("main");
    argc = KeepDisplayArguments(argc, argv);
    // On X11 the web strip's browser runs in a process of its own, which starts once the window
    // is on the screen, on the other core. It is given nothing of the command line but the display.
    StripProcess strip = StripProcess::forBoard(argc, argv);
    // The board itself then draws without OpenGL: nothing in it needs OpenGL, and loading it
    // (in software where there is no GPU) would hold the start for about a tenth of a second.
    std::optional<NoOpenGl> noOpenGl;
    if (strip.isRunning())
        noOpenGl.emplace();
    else // the browser may come into this process, and its OpenGL shares the window's
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The strip's native window (which the strip's process fills) stays the only native child:
    // by default Qt would make each of its siblings, the 52 controls, an X window of its own.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);

    // The sound server is reached on another thread while the window is made.
    InstallEngineLog();
    PlaybackController::prepareEngine();

    TApplication app(argc, argv);
    if (noOpenGl)
        noOpenGl->applicationCreated(); // read by now; not for the programs the board opens
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    InstallFontSubstitutions();
    // The window's first paint needs the desktop's list of fonts, which Qt reads from fontconfig
    // the first time it is asked (every font installed, CJK collections among them): read on
    // the other core while the window is made. (QFontDatabase is thread-safe.)
    std::jthread fontList([] { QFontDatabase::families(); });
    startupMark("application object");

    int status = 0;
    {
        TMainForm MainForm({}, [&strip](QWidget* parent) -> TInfoStrip* {
            if (strip.isRunning() && QGuiApplication::platformName() == u"xcb")
                return new TShowBrowserHost(std::move(strip), parent);
            // Not on X11 (no window of another process can be embedded): the strip's process
            // ends unstarted and the browser runs in this one.
            strip.stop();
            return newInProcessShowBrowser(parent);
        });
        startupMark("window built");
        app.setMainWindow(&MainForm);
        // The end of the desktop session and the termination signals leave through the exit
        // sequence below without FormClose.
        app.setSessionEndHandler([&MainForm] { MainForm.endSession(); });
        app.setSessionSaveHandler([&MainForm] { MainForm.saveForSession(); });
        TerminationSignals terminationSignals([&MainForm] { MainForm.endSession(); });

        MainForm.doCreate();
        startupMark("created");
        // Told to end during creation (a start-up message was open): the window never shows.
        if (!MainForm.endingSession()) {
            // The window's first paint finds the fonts and draws every caption's glyphs for the
            // first time: tens of milliseconds. Done here into an image, it comes before the
            // window is on the screen, where no click can wait for it; the paint on the screen
            // then copies glyphs already drawn.
            fontList.join();
            MainForm.grab();
            startupMark("painted off screen");
            StartupWatch watch(&MainForm);
            MainForm.showCentred();
            startupMark("shown");
            status = QApplication::exec();
        }

        app.setSessionEndHandler({});
        app.setMainWindow(nullptr);
        MainForm.hide();
        MainForm.doDestroy(); // frees the engine while the controls still exist
    }
    return status;
}
