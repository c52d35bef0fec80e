/*
 * Picks where global key presses come from and turns them into board actions. start() reads the
 * bindings first, since both ways use them, then asks the portal; without a session bus, or when
 * the portal reports itself unavailable, control passes to onPortalUnavailable() and from there to
 * the X11 grabs. Presses from either source meet in onShortcut(), while news of modifiers, which
 * only the grabs give, goes to onShortcutAhead(). m_file has to be filled before startPortal()
 * runs.
 */
#include "remote/global_shortcuts.h"

#include "remote/board_actions.h"
#include "remote/portal_shortcuts.h"
#include "remote/shortcuts_log.h"
#include "remote/x11_key_grabs.h"

#include "playback_controller.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QTimer>

#include <X11/Xlib.h>

#include <optional>
#include <utility>

namespace clapdeck {
namespace {

QString shortcutDescription(const BoardActions& actions, const std::string& id)
{
    if (const std::optional<int> number
        = BoardActions::effectFromShortcut(QString::fromStdString(id))) {
        const QString caption = actions.effectCaption(*number);
        return caption.isEmpty() ? QString::fromStdString(id) : caption;
    }
    // The buttons' own captions (Pause's while something plays), as the window shows them.
    return QString::fromUtf8(id == "pause" ? kPauseCaption : kStopCaption);
}

// Every known id gets an entry, bound or not, so the desktop can offer keys for all of them.
PortalShortcutList portalList(const BoardActions& actions, const ShortcutsFile& file)
{
    PortalShortcutList list;
    for (const std::string& id : shortcutIds()) {
        PortalShortcut shortcut{QString::fromStdString(id), {}};
        shortcut.properties.insert(QStringLiteral("description"), shortcutDescription(actions, id));
        // Several bindings of one id leave only the last as the preferred trigger, because
        // insert() replaces the value.
        for (const ShortcutBinding& binding : file.bindings) {
            if (binding.id == id)
                shortcut.properties.insert(QStringLiteral("preferred_trigger"),
                    QString::fromStdString(formatTrigger(binding.trigger)));
        }
        list << shortcut;
    }
    return list;
}

// The display the window is on, for a connection of the grabs' own.
QByteArray displayName()
{
    // Null when Qt does not run on X11, which leaves the environment to name the display.
    if (auto* x11
        = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return DisplayString(x11->display());
    return qgetenv("DISPLAY");
}

} // namespace

GlobalShortcuts::GlobalShortcuts(BoardActions& actions, std::string shortcutsFile, QObject* parent)
    : QObject(parent), m_actions(actions), m_fileName(std::move(shortcutsFile))
{
    // With `this` as context, the call is dropped if the object dies before the timer fires.
    QTimer::singleShot(0, this, &GlobalShortcuts::start);
}

// Defined here because unique_ptr needs the complete portal and grab types to delete them, and the
// header only declares them.
GlobalShortcuts::~GlobalShortcuts() = default;

void GlobalShortcuts::start()
{
    if (qEnvironmentVariable("CLAPDECK_SHORTCUTS") == u"off") {
        qCInfo(lcShortcuts) << "Global shortcuts off (CLAPDECK_SHORTCUTS=off)";
        return;
    }
    m_file = readShortcutsFile(m_fileName);
    for (const std::string& problem : m_file.problems)
        qCWarning(lcShortcuts).noquote() << "Shortcuts.ini:" << problem.c_str() << "(skipped)";
    startPortal();
}

void GlobalShortcuts::startPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        onPortalUnavailable(QStringLiteral("no session bus"));
        return;
    }
    m_portal = std::make_unique<PortalShortcuts>(bus, portalList(m_actions, m_file));
    connect(m_portal.get(), &PortalShortcuts::activated, this, &GlobalShortcuts::onShortcut);
    connect(m_portal.get(), &PortalShortcuts::ready, this, &GlobalShortcuts::onPortalReady);
    connect(
        m_portal.get(), &PortalShortcuts::unavailable, this, &GlobalShortcuts::onPortalUnavailable);
    m_portal->start();
}

void GlobalShortcuts::onPortalReady()
{
    // ready() comes again after a portal restart or a new bind; a second connect would open the
    // settings twice per request.
    if (std::exchange(m_settingsConnected, true))
        return;
    connect(&m_actions, &BoardActions::shortcutSettingsRequested, m_portal.get(),
        &PortalShortcuts::openSettings);
}

void GlobalShortcuts::onPortalUnavailable(const QString& why)
{
    // Each new portal attempt may fail anew, but grabs already held stay as they are.
    if (m_keyGrabs)
        return;
    qCInfo(lcShortcuts).noquote() << "No GlobalShortcuts portal:" << why;
    startKeyGrabs();
}

void GlobalShortcuts::startKeyGrabs()
{
    if (QGuiApplication::platformName() != u"xcb")
        return;
    if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        qCInfo(lcShortcuts) << "No X11 key grabs under XWayland: they would fire only while an"
                               " X11 window has the focus";
        return;
    }
    // Grabs need keys from Shortcuts.ini; with no bindings, no second display connection is
    // opened.
    if (m_file.bindings.empty())
        return;
    m_keyGrabs = X11KeyGrabs::open(displayName());
    if (!m_keyGrabs) {
        qCWarning(lcShortcuts) << "No X11 key grabs: the display does not answer";
        return;
    }
    connect(m_keyGrabs.get(), &X11KeyGrabs::pressed, this, &GlobalShortcuts::onShortcut);
    connect(m_keyGrabs.get(), &X11KeyGrabs::modifiersDown, this, &GlobalShortcuts::onShortcutAhead);
    const int grabbed = m_keyGrabs->grab(m_file.bindings);
    qCInfo(lcShortcuts) << "X11 key grabs:" << grabbed << "of" << m_file.bindings.size();
}

void GlobalShortcuts::onShortcut(const QString& id)
{
    m_actions.runShortcut(id);
}

// An id that is no effect, such as "pause", gets no preparation.
void GlobalShortcuts::onShortcutAhead(const QString& id)
{
    // Several bindings share the modifiers that went down: no one effect is next, so only the
    // output wakes.
    if (id.isEmpty())
        m_actions.wake();
    else if (const std::optional<int> number = BoardActions::effectFromShortcut(id))
        m_actions.expect(*number);
}

} // namespace clapdeck
