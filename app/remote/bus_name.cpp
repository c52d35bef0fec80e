#include "remote/bus_name.h"

#include "remote/remote_log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace clapdeck::remote {

namespace {

// org.freedesktop.DBus.RequestName's flag and answers.
constexpr uint kDoNotQueue = 4;
constexpr uint kPrimaryOwner = 1;
constexpr uint kAlreadyOwner = 4;

bool ownedFrom(const QDBusPendingReply<uint>& reply, const QString& name)
{
    if (reply.isError()) {
        qCWarning(lcRemote).noquote()
            << "the session bus refused the name" << name << "-" << reply.error().message();
        return false;
    }
    return reply.value() == kPrimaryOwner || reply.value() == kAlreadyOwner;
}

} // namespace

void requestBusName(const QDBusConnection& connection, const QString& name, QObject* context,
    std::function<void(bool owned)> answered)
{
    QDBusMessage request = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("RequestName"));
    request << name << kDoNotQueue;
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(request), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
        [name, answered = std::move(answered)](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            answered(ownedFrom(QDBusPendingReply<uint>(*call), name));
        });
}

} // namespace clapdeck::remote
