/*
 * Converts portal shortcuts to and from their D-Bus form. Both operators must handle the id before
 * the properties, in the order of the wire structure, and the types must be registered before a
 * list is sent or read.
 */
#include "remote/portal_shortcut_list.h"

#include <QDBusMetaType>

namespace clapdeck {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

void registerPortalShortcutTypes()
{
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<PortalShortcutList>();
}

QStringList portalShortcutIds(const QVariant& shortcuts)
{
    PortalShortcutList list;
    // A list nested in a reply's variant map arrives still marshalled, as a QDBusArgument.
    if (shortcuts.canConvert<QDBusArgument>())
        list = qdbus_cast<PortalShortcutList>(shortcuts.value<QDBusArgument>());
    else
        list = shortcuts.value<PortalShortcutList>();
    QStringList ids;
    for (const PortalShortcut& shortcut : list)
        ids << shortcut.id;
    return ids;
}

} // namespace clapdeck
