// The desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts), where a
// backend answers (Plasma 5.27+, GNOME 48+, Hyprland): the board's shortcuts registered in a
// session of a fixed token, so the desktop keeps the keys the user gives them between runs.
//
// The portal's backends differ in where they read the list and in what BindShortcuts does
// (Plasma 5.27 reads it from CreateSession's options and opens System Settings on every Bind;
// GNOME registers nothing before Bind, and Bind can be made once a session). So the list goes
// into CreateSession, and Bind is called only when the session does not list every id already
// (nor, on a version 1 portal under KDE, ListShortcuts does). Opening the desktop's settings
// again is for the user's request alone (openSettings). When the portal restarts, everything
// starts over.
//
// Threads: GUI thread only (QtDBus delivers on it).
#pragma once

#include "remote/portal_shortcut_list.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace clapdeck {

class PortalShortcuts : public QObject {
    Q_OBJECT
public:
    PortalShortcuts(QDBusConnection bus, PortalShortcutList shortcuts, QObject* parent = nullptr);

    // Registers the board with the portal and makes its session.
    void start();
    // Opens the desktop's settings for the board's shortcuts: ConfigureShortcuts where the
    // portal has it (version 2), else BindShortcuts in a new session. False without a session.
    bool openSettings();

signals:
    // A shortcut was pressed: once per press (the portal's repeats while it is held are not).
    void activated(const QString& id);
    // The session is made and the shortcuts registered.
    void ready();
    // No GlobalShortcuts portal answers, or it refused the session; why, in one phrase.
    void unavailable(const QString& why);

private slots:
    void onResponse(const QDBusMessage& message);
    // Activated and Deactivated(o session, s id, t timestamp, a{sv} options). The
    // timestamps are not used: their unit has changed between portal versions.
    void onActivated(const QDBusMessage& signal);
    void onDeactivated(const QDBusMessage& signal);

private:
    enum class Step { CreateSession, ListShortcuts, BindShortcuts };

    void begin();
    void onVersion(QDBusPendingCallWatcher* call);
    void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
    void createSession();
    void listShortcuts();
    void bindShortcuts();
    void sessionMade(const QVariantMap& results);
    void registered(const QString& how);
    void fail(const QString& why);
    // Asks `method` with a request handle and waits for its Response as `step`.
    void request(Step step, const QString& method, QList<QVariant> arguments, QVariantMap options);
    void onRequestReply(QDBusPendingCallWatcher* call, Step step);
    [[nodiscard]] QString requestPath(const QString& token) const;
    void watchRequest(const QString& path, Step step);
    [[nodiscard]] bool listsEveryId(const QVariant& shortcuts) const;
    // The id an Activated or Deactivated names, when it is for this session; else empty.
    [[nodiscard]] QString shortcutOfSession(const QDBusMessage& signal) const;

    QDBusConnection m_bus;
    PortalShortcutList m_shortcuts;
    QDBusServiceWatcher* m_ownerWatch = nullptr;
    QHash<QString, Step> m_requests; // request object path -> what its Response answers
    QString m_session; // object path; empty without a session
    QSet<QString> m_held; // ids activated and not yet deactivated
    uint m_version = 0;
    int m_nextToken = 0;
    bool m_bindNext = false; // the next session binds whatever it lists (the user asked)
    bool m_portalLost = false;
    bool m_failed = false;
};

} // namespace clapdeck
