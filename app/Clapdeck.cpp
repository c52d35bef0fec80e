// The board's entry: the application object, the one main window, the message loop and the
// exit sequence.
#include "Application.h"
#include "MainForm_Unit.h"
#include "show_browser.h"

int main(int argc, char** argv)
{
    using namespace clapdeck;

    TApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    InstallFontSubstitutions();
    InstallEngineLog();

    int status = 0;
    {
        TMainForm MainForm({}, [](QWidget* parent) { return new TShowBrowser(parent); });
        app.setMainWindow(&MainForm);
        // The end of the desktop session and the termination signals leave through the exit
        // sequence below without FormClose.
        app.setSessionEndHandler([&MainForm] { MainForm.endSession(); });
        app.setSessionSaveHandler([&MainForm] { MainForm.saveForSession(); });
        TerminationSignals terminationSignals([&MainForm] { MainForm.endSession(); });

        MainForm.doCreate();
        // Told to end during creation (a start-up message was open): the window never shows.
        if (!MainForm.endingSession()) {
            MainForm.showCentred();
            status = QApplication::exec();
        }

        app.setSessionEndHandler({});
        app.setMainWindow(nullptr);
        MainForm.hide();
        MainForm.doDestroy(); // frees the engine while the controls still exist
    }
    return status;
}
