#include "remote/application_adaptor.h"

#include "remote/dbus_messages.h"
#include "remote/remote_names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace clapdeck::remote {

ApplicationAdaptor::ApplicationAdaptor(
    QObject* object, RemoteVerbs& verbs, const QDBusConnection& connection)
    : QDBusAbstractAdaptor(object), m_verbs(verbs), m_connection(connection)
{
    setAutoRelaySignals(false);
}

std::optional<int> ApplicationAdaptor::effectFromUri(const QString& uri)
{
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile())
        return std::nullopt;
    const QFileInfo file(url.toLocalFile());
    const QString name = file.fileName();
    if (!name.endsWith(QLatin1String(".mp3")))
        return std::nullopt;
    const std::optional<int> number
        = BoardActions::effectFromShortcut(QStringLiteral("effect-") + name.chopped(4));
    const QString sounds
        = QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/Sound")).canonicalPath();
    if (!number || sounds.isEmpty() || QDir(file.absolutePath()).canonicalPath() != sounds)
        return std::nullopt;
    return number;
}

void ApplicationAdaptor::Activate(const QVariantMap& /*platformData*/)
{
    m_verbs.activate();
}

void ApplicationAdaptor::ActivateAction(const QString& name, const QVariantList& parameter,
    const QVariantMap& /*platformData*/, const QDBusMessage& message)
{
    answer(m_connection, message, m_verbs.activateAction(name, parameter));
}

void ApplicationAdaptor::Open(
    const QStringList& uris, const QVariantMap& /*platformData*/, const QDBusMessage& message)
{
    const std::optional<int> number = uris.size() == 1 ? effectFromUri(uris.front()) : std::nullopt;
    if (!number) {
        answer(m_connection, message,
            Refusal{kErrorInvalidArgs,
                QStringLiteral("Open takes one file URI of the board's own Sound/N.mp3")});
        return;
    }
    answer(m_connection, message, m_verbs.play(*number));
}

} // namespace clapdeck::remote
