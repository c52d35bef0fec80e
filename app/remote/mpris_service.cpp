/*
 * Puts the MPRIS player on the bus and keeps its clients told of changes. start() exports both
 * adaptors, then asks for the bus name; only once onNameAnswer() hears that it is owned do board
 * changes reach publishChanges(). That compares a fresh property snapshot with m_published and
 * sends only the difference.
 */
#include "remote/mpris_service.h"

#include "remote/bus_name.h"
#include "remote/dbus_messages.h"
#include "remote/mpris_adaptors.h"
#include "remote/remote_log.h"
#include "remote/remote_names.h"

namespace clapdeck::remote {

MprisService::MprisService(RemoteVerbs& verbs, const QDBusConnection& connection, QObject* parent)
    : QObject(parent), m_verbs(verbs), m_connection(connection)
{
}

MprisService::~MprisService()
{
    if (!m_player)
        return;
    m_connection.unregisterObject(QString::fromLatin1(kMprisObjectPath));
    if (m_owned)
        m_connection.unregisterService(QString::fromLatin1(kMprisServiceName));
}

void MprisService::start()
{
    // The adaptors are children of m_object, which deletes them, and must exist before it is
    // exported.
    new MprisRootAdaptor(&m_object, m_verbs);
    m_player = new MprisPlayerAdaptor(&m_object, m_verbs, m_connection);
    if (!m_connection.registerObject(
            QString::fromLatin1(kMprisObjectPath), &m_object, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcRemote) << "could not put the MPRIS player on the session bus";
        return;
    }
    // Asked for after the export, so a client that sees the name finds the player there.
    requestBusName(m_connection, QString::fromLatin1(kMprisServiceName), this,
        [this](bool owned) { onNameAnswer(owned); });
}

void MprisService::onNameAnswer(bool owned)
{
    if (!owned) {
        qCWarning(lcRemote).noquote() << kMprisServiceName << "is taken: no MPRIS player";
        m_connection.unregisterObject(QString::fromLatin1(kMprisObjectPath));
        return;
    }
    m_owned = true;
    // The starting values, taken before the connect: the first signal then carries only real
    // changes.
    m_published = m_player->changingProperties();
    connect(&m_verbs.actions(), &BoardActions::changed, this, &MprisService::publishChanges);
    qCInfo(lcRemote).noquote() << "answering media keys as" << kMprisServiceName;
}

void MprisService::publishChanges()
{
    const QVariantMap now = m_player->changingProperties();
    const QVariantMap changed = takeChanges(m_published, now);
    emitPropertiesChanged(m_connection, QString::fromLatin1(kMprisObjectPath),
        QStringLiteral("org.mpris.MediaPlayer2.Player"), changed);
}

} // namespace clapdeck::remote
