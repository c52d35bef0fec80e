// Global keys on an X11 session without a desktop portal: the combinations of Shortcuts.ini
// grabbed on the root window over an X connection of the board's own, read on the window's
// thread through a socket notifier (so nothing depends on Qt's own X connection). A grabbed
// combination goes to the board alone, whichever window has the focus. Each is grabbed with
// Caps Lock and Num Lock on and off; one another client holds already is logged and skipped,
// the others kept. Every grab is let go when the object goes.
//
// Threads: GUI thread only.
#pragma once

#include "remote/shortcuts_file.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <vector>

class QSocketNotifier;
// Xlib's own name for its connection type (its header defines macros that clash with Qt's).
using Display = struct _XDisplay; // NOLINT(bugprone-reserved-identifier)

namespace clapdeck {

// A grabbed combination: its binding's id, its key and its X modifier masks (without the locks).
struct KeyGrab {
    QString id;
    unsigned keycode;
    unsigned modifiers;
};

// What `modifiers` going down leads to: the id of the grabs with exactly these modifiers when
// they are all one binding's; an empty id when several bindings share them (any of their keys
// may follow, so no one effect is next); nothing when no grab has them.
std::optional<QString> shortcutAhead(const std::vector<KeyGrab>& grabs, unsigned modifiers);

class X11KeyGrabs : public QObject {
    Q_OBJECT
public:
    // A connection to the display named (DISPLAY's when empty), or null when none opens.
    static std::unique_ptr<X11KeyGrabs> open(const QByteArray& displayName);
    ~X11KeyGrabs() override;
    X11KeyGrabs(const X11KeyGrabs&) = delete;
    X11KeyGrabs& operator=(const X11KeyGrabs&) = delete;

    // Grabs each binding's combination; those that cannot be had are logged and skipped. The
    // number grabbed.
    int grab(const std::vector<ShortcutBinding>& bindings);

signals:
    // A grabbed combination went down (once per press: the key's repeats while held are not
    // presses).
    void pressed(const QString& id);
    // The modifiers of a grabbed combination went down: its key may follow. The id is
    // shortcutAhead's (empty when several bindings share these modifiers). Read from the
    // keyboard's modifier state (XKB), which shows no other key.
    void modifiersDown(const QString& id);

private:
    explicit X11KeyGrabs(Display* display);
    bool grabBinding(const ShortcutBinding& binding);
    void readEvents();
    // A key event of the connection: type KeyPress or KeyRelease, its keycode and modifiers.
    void takeKey(int type, unsigned keycode, unsigned state);
    void watchModifiers();
    void takeModifiers(unsigned modifiers);
    [[nodiscard]] std::vector<unsigned> lockVariants() const;

    Display* m_display;
    std::unique_ptr<QSocketNotifier> m_notifier;
    unsigned m_numLockMask;
    std::vector<KeyGrab> m_grabs;
    std::set<unsigned> m_held; // keycodes of grabbed combinations now down
    int m_xkbEventType = -1; // the XKB extension's event type on this server, if it has one
    unsigned m_modifiers = 0; // the shortcut modifiers last seen down
};

} // namespace clapdeck
