#include "Application.h"

#include "message_boxes.h"

#include <QDialog>
#include <QWidget>

#include <utility>

namespace clapdeck {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    // A save-yourself of the desktop session is not its end: a session save, or a log-out
    // that another program may still cancel. The end ("die") arrives as a Quit event (see
    // event()).
    connect(this, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager& manager) { commitSession(&manager); });
    connect(this, &QGuiApplication::saveStateRequest, this,
        [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); });
}

void TApplication::commitSession(QSessionManager* manager)
{
    if (manager)
        manager->setRestartHint(QSessionManager::RestartNever);
    if (m_sessionSave && m_mainWindow && m_mainWindow->isVisible())
        m_sessionSave();
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        reportCurrentException();
        return false;
    }
}

bool TApplication::event(QEvent* event)
{
    // A quit request from the platform while the main window is still open is the end of the
    // desktop session; after a normal close the window is already hidden.
    if (event->type() == QEvent::Quit && m_sessionEnd && m_mainWindow
        && m_mainWindow->isVisible()) {
        // The base class does not see this event, so the handler itself has to end the message
        // loop.
        m_sessionEnd();
        return true;
    }
    return QApplication::event(event);
}

int TApplication::runMessageLoop()
{
    const bool outer = !std::exchange(s_messageLoopRuns, true);
    const int status = QApplication::exec();
    if (outer)
        s_messageLoopRuns = false;
    return status;
}

void TApplication::endEventLoops()
{
    if (s_messageLoopRuns) {
        QCoreApplication::exit(0);
        return;
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog && dialog->isVisible() && dialog->isModal())
            dialog->done(QDialog::Rejected);
    }
}

} // namespace clapdeck
