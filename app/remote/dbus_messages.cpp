/*
 * Sends refusals and property changes by hand: takeChanges() compares two property snapshots, and
 * emitPropertiesChanged() sends what differs.
 */
#include "remote/dbus_messages.h"

#include "remote/remote_names.h"

#include <QStringList>

namespace clapdeck::remote {

void answer(const QDBusConnection& connection, const QDBusMessage& call, const Outcome& outcome)
{
    if (!outcome)
        return;
    // Stops QtDBus from adding its own empty reply to the error sent below.
    call.setDelayedReply(true);
    connection.send(call.createErrorReply(QString::fromLatin1(outcome->name), outcome->message));
}

QVariantMap takeChanges(QVariantMap& published, const QVariantMap& now)
{
    QVariantMap changed;
    // A key that `published` lacks reads as an invalid QVariant, so its first valid value counts
    // as changed; keys gone from `now` are not reported.
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (published.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    published = now;
    return changed;
}

void emitPropertiesChanged(const QDBusConnection& connection, const QString& path,
    const QString& interface, const QVariantMap& changed)
{
    if (changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        path, QString::fromLatin1(kPropertiesInterface), QStringLiteral("PropertiesChanged"));
    signal << interface << changed << QStringList();
    connection.send(signal);
}

} // namespace clapdeck::remote
