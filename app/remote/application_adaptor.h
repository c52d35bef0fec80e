// org.freedesktop.Application, the desktop's interface for an application's actions (what
// `gapplication action org.clapdeck.Clapdeck play 14` and docks call):
//   Activate: shows and raises the window, the one call that does;
//   ActivateAction: "play" with one effect number (u, i or s), "pause", "stop";
//   Open: one file URI of the board's own Sound/N.mp3 plays effect N.
// The board is not D-Bus activatable: these reach a running board or fail at once.
//
// Threads: GUI thread only.
#pragma once

#include "remote/remote_verbs.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace clapdeck::remote {

class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    ApplicationAdaptor(QObject* object, RemoteVerbs& verbs, const QDBusConnection& connection);

    // The effect a file URI names: the board's own Sound/N.mp3 (1..49), else nothing.
    [[nodiscard]] static std::optional<int> effectFromUri(const QString& uri);

public slots:
    void Activate(const QVariantMap& platformData);
    void ActivateAction(const QString& name, const QVariantList& parameter,
        const QVariantMap& platformData, const QDBusMessage& message);
    void Open(
        const QStringList& uris, const QVariantMap& platformData, const QDBusMessage& message);

private:
    RemoteVerbs& m_verbs;
    QDBusConnection m_connection;
};

} // namespace clapdeck::remote
