/*
 * Puts the board's object on the session bus, claims the service name and announces property
 * changes. start registers the object and requests the name; onNameAnswer then either withdraws
 * the object or begins serving. From then on each BoardActions::changed compares a fresh snapshot
 * with m_published. The adaptors answer calls through the same RemoteVerbs that supplies the state
 * and effect.
 */
#include "remote/remote_service.h"

#include "remote/application_adaptor.h"
#include "remote/board_adaptor.h"
#include "remote/bus_name.h"
#include "remote/dbus_messages.h"
#include "remote/remote_log.h"
#include "remote/remote_names.h"

#include <algorithm>

namespace clapdeck::remote {

// QDBusConnection has no default constructor; a name under which nothing was opened gives a
// disconnected one, which the destructor can test even if start() never ran.
RemoteService::RemoteService(BoardActions& actions, QObject* parent)
    : QObject(parent), m_verbs(actions), m_connection(QStringLiteral("none"))
{
}

RemoteService::~RemoteService()
{
    if (!m_connection.isConnected())
        return;
    // Runs in the body, while m_object and its adaptors still exist. The name is given up only if
    // this board got it.
    m_connection.unregisterObject(QString::fromLatin1(kObjectPath));
    if (m_serving)
        m_connection.unregisterService(QString::fromLatin1(kServiceName));
}

void RemoteService::start()
{
    m_connection = QDBusConnection::sessionBus();
    if (!m_connection.isConnected()) {
        qCInfo(lcRemote).noquote()
            << "no session bus, so no remote control:" << m_connection.lastError().message();
        return;
    }
    // The adaptors are children of m_object, which deletes them; ExportAdaptors exports the
    // adaptors it finds there, so they come before registerObject.
    new BoardAdaptor(&m_object, m_verbs, m_connection);
    new ApplicationAdaptor(&m_object, m_verbs, m_connection);
    // The object first: a call that comes as soon as the name is ours finds it.
    if (!m_connection.registerObject(
            QString::fromLatin1(kObjectPath), &m_object, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcRemote) << "could not put the board's object on the session bus";
        return;
    }
    requestBusName(m_connection, QString::fromLatin1(kServiceName), this,
        [this](bool owned) { onNameAnswer(owned); });
}

void RemoteService::onNameAnswer(bool owned)
{
    if (!owned) {
        qCWarning(lcRemote).noquote() << "another board already answers as" << kServiceName
                                      << "on the session bus: this one takes no remote calls";
        // The object went up before the name was asked for, so losing the name means taking it
        // down again.
        m_connection.unregisterObject(QString::fromLatin1(kObjectPath));
        return;
    }
    m_serving = true;
    // The starting snapshot is taken before changes are listened to, so the first comparison has
    // real values to work from.
    m_published = properties();
    connect(&m_verbs.actions(), &BoardActions::changed, this, &RemoteService::publishChanges);
    qCInfo(lcRemote).noquote() << "answering remote calls as" << kServiceName;
    emit serving();
}

// The command's readEntry accepts Effect only as an unsigned 32-bit value; with another type its
// status line would lose the number. A negative volume becomes 0, since the cast alone would turn
// -1 into 4294967295.
QVariantMap RemoteService::properties() const
{
    const BoardActions& actions = m_verbs.actions();
    return {
        {QStringLiteral("State"), m_verbs.stateName()},
        {QStringLiteral("Effect"), m_verbs.effect()},
        {QStringLiteral("Volume"), static_cast<uint>(std::max(0, actions.volume()))},
    };
}

// BoardActions says "may have changed" after every poll: only what did change is sent.
void RemoteService::publishChanges()
{
    const QVariantMap now = properties();
    const QVariantMap changed = takeChanges(m_published, now);
    emitPropertiesChanged(m_connection, QString::fromLatin1(kObjectPath),
        QString::fromLatin1(kBoardInterface), changed);
}

} // namespace clapdeck::remote
