// The board's entry: the application object, the one main window, the message loop and the
// exit sequence.
#include "Application.h"
#include "MainForm_Unit.h"
#include "application_title.h"
#include "bass.h"
#include "browser_environment.h"
#include "display_arguments.h"
#include "font_substitutions.h"
#include "logging.h"
#include "no_opengl.h"
#include "remote/board_actions.h"
#include "remote/global_shortcuts.h"
#include "remote/remote_control.h"
#include "show_browser_host.h"
#include "start_environment.h"
#include "strip_module_loader.h"
#include "strip_process.h"
#include "termination_signals.h"

#include <QFontDatabase>

#include <optional>
#include <string_view>
#include <thread>

namespace {

using namespace clapdeck;

// The termination signals wait from before main(), before any library's own initializer runs
// (holdTerminationSignals), so that one in the first moments of a start ends the board through
// its exit sequence. The strip's process (this program again, with the strip's option) keeps
// them as they came: the board's end ends it at once.
void holdSignalsBeforeMain(int argc, char** argv, char** /*environment*/)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(channel::kOption))
            return;
    }
    holdTerminationSignals();
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kHoldSignalsBeforeMain)(
    int, char**, char**)
    = &holdSignalsBeforeMain;

// Before the application object: how the board draws. With the strip's browser in a process of
// its own the board draws without OpenGL: nothing in it needs OpenGL, and loading it (in
// software where there is no GPU) would hold the start. Otherwise the browser may come into
// this process, and its OpenGL shares the window's.
void chooseRendering(const StripProcess& strip, std::optional<NoOpenGl>& noOpenGl)
{
    if (strip.isRunning())
        noOpenGl.emplace();
    else
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The strip's native window (which the strip's process fills) stays the only native child:
    // by default Qt would make each of its siblings, the 52 controls, an X window of its own.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
}

// The window's first paint needs the desktop's list of fonts, which Qt reads from fontconfig
// the first time it is asked (every font installed, CJK collections among them): read on the
// other core while the window is made. (QFontDatabase is thread-safe.)
std::jthread readFontList()
{
    return std::jthread([] { QFontDatabase::families(); });
}

// The web strip the window gets: on X11 the one the strip's process fills; elsewhere (no window
// of another process can be embedded) the strip's process ends unstarted and the browser runs
// in this one.
TMainForm::StripFactory stripFor(StripProcess& strip)
{
    return [&strip](QWidget* parent) -> TInfoStrip* {
        if (strip.isRunning() && QGuiApplication::platformName() == u"xcb")
            return new TShowBrowserHost(std::move(strip), parent);
        strip.stop();
        return newInProcessShowBrowser(parent);
    };
}

// Shows the window and runs the message loop; its status.
int showAndRun(TMainForm& mainForm, std::jthread& fontList)
{
    // The window's first paint finds the fonts and draws every caption's glyphs for the first
    // time: tens of milliseconds. Done here into an image, it comes before the window is on
    // the screen, where no click can wait for it; the paint on the screen then copies glyphs
    // already drawn.
    fontList.join();
    mainForm.grab();
    startupMark("painted off screen");
    StartupWatch watch(&mainForm);
    mainForm.showCentred();
    startupMark("shown");
    return TApplication::runMessageLoop();
}

} // namespace

int main(int argc, char** argv)
{
    // This program is also the web strip's process (see StripProcess).
    if (const int status = runStripModuleIfAsked(argc, argv); status >= 0)
        return status;
    // Still the process's only thread: what the environment must hold for the whole run is put
    // there now, after a copy of it as it came for the programs the board starts.
    keepStartEnvironment();
    prepareEngineEnvironment();
    prepareBrowserEnvironment();
    startupMark("main");
    argc = keepDisplayArguments(argc, argv);
    // On X11 the web strip's browser runs in a process of its own, which starts once the window
    // is on the screen, on the other core. It is given nothing of the command line but the display.
    StripProcess strip = StripProcess::forBoard(argc, argv);
    std::optional<NoOpenGl> noOpenGl;
    chooseRendering(strip, noOpenGl);
    // The sound server is reached on another thread while the window is made.
    installEngineLog();
    PlaybackController::prepareEngine();

    TApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    installFontSubstitutions();
    std::jthread fontList = readFontList();
    startupMark("application object");

    int status = 0;
    {
        TMainForm MainForm(bassEngine(), stripFor(strip));
        startupMark("window built");
        app.setMainWindow(&MainForm);
        // The end of the desktop session and the termination signals leave through the exit
        // sequence below without FormClose.
        app.setSessionEndHandler([&MainForm] { MainForm.endSession(); });
        app.setSessionSaveHandler([&MainForm] { MainForm.saveForSession(); });
        TerminationSignals terminationSignals([&MainForm] { MainForm.endSession(); });
        // A signal that came during the start so far: the board ends before the settings are
        // read, and so leaves them as they were.
        terminationSignals.takePending();

        MainForm.doCreate();
        startupMark("created");
        terminationSignals.takePending();
        BoardActions boardActions(MainForm);
        GlobalShortcuts globalShortcuts(boardActions, MainForm.programFolder() + "Shortcuts.ini");
        // The session bus's ways in start once the window shows (see RemoteControl).
        std::optional<RemoteControl> remote(std::in_place, boardActions);
        remote->startSoon();
        // Told to end during creation (a start-up message was open): the window never shows.
        if (!MainForm.endingSession())
            status = showAndRun(MainForm, fontList);

        remote.reset();
        app.setSessionEndHandler({});
        app.setMainWindow(nullptr);
        MainForm.hide();
        MainForm.doDestroy(); // frees the engine while the controls still exist
    }
    return status;
}
