// The shortcut list as the GlobalShortcuts portal carries it on D-Bus: a(sa{sv}), each an id
// with its properties ("description", "preferred_trigger" going in; "description",
// "trigger_description" coming back).
//
// Threads: any (registerPortalShortcutTypes() once, before the first call).
#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace clapdeck {

struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

using PortalShortcutList = QList<PortalShortcut>;

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

void registerPortalShortcutTypes();

// The ids in a reply's "shortcuts" value (a demarshalled list or the raw argument).
QStringList portalShortcutIds(const QVariant& shortcuts);

} // namespace clapdeck

Q_DECLARE_METATYPE(clapdeck::PortalShortcut)
Q_DECLARE_METATYPE(clapdeck::PortalShortcutList)
