// The board's global shortcuts, chosen at start: the desktop's GlobalShortcuts portal where a
// backend answers; else, on an X11 session (not under XWayland), key grabs for the bindings
// in Shortcuts.ini. Either way a shortcut runs BoardActions::runShortcut, so it does what its
// control does. CLAPDECK_SHORTCUTS=off leaves both out.
//
// The portal gets the 51 ids with the buttons' captions as descriptions, and the bindings of
// Shortcuts.ini as preferred triggers (the board suggests no keys of its own). The user's
// request for the shortcut settings (BoardActions::requestShortcutSettings) goes to the
// portal once it has a session.
//
// Threads: GUI thread only.
#pragma once

#include "remote/shortcuts_file.h"

#include <QObject>

#include <memory>
#include <string>

namespace clapdeck {

class BoardActions;
class PortalShortcuts;
class X11KeyGrabs;

class GlobalShortcuts : public QObject {
    Q_OBJECT
public:
    // Starts once the event loop runs, so nothing of it comes before the window.
    // shortcutsFile: the path of Shortcuts.ini (bytes).
    GlobalShortcuts(BoardActions& actions, std::string shortcutsFile, QObject* parent = nullptr);
    ~GlobalShortcuts() override;

private:
    void start();
    void startPortal();
    void onPortalReady();
    void onPortalUnavailable(const QString& why);
    void startKeyGrabs();
    void onShortcut(const QString& id);
    // The shortcut's key may follow (its modifiers are down): the board gets ready for it.
    void onShortcutAhead(const QString& id);

    BoardActions& m_actions;
    std::string m_fileName;
    ShortcutsFile m_file;
    std::unique_ptr<PortalShortcuts> m_portal;
    std::unique_ptr<X11KeyGrabs> m_keyGrabs;
    bool m_settingsConnected = false;
};

} // namespace clapdeck
