// The board as an MPRIS player, org.mpris.MediaPlayer2.clapdeck, on the connection of the
// board's own service and only once that one holds its name (a second board is no player
// either). Opt-in (CLAPDECK_MPRIS=on): desktops give the media keys to the newest player, so a
// board that always registered would take them from the host's music player.
//
// Threads: GUI thread only.
#pragma once

#include "remote/remote_verbs.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

namespace clapdeck::remote {

class MprisPlayerAdaptor;

class MprisService : public QObject {
    Q_OBJECT
public:
    MprisService(RemoteVerbs& verbs, const QDBusConnection& connection, QObject* parent = nullptr);
    ~MprisService() override;

    // Puts the player on the bus and asks for its name (answered later, in the event loop).
    void start();

private:
    void onNameAnswer(bool owned);
    void publishChanges();

    RemoteVerbs& m_verbs;
    QDBusConnection m_connection;
    QObject m_object;
    MprisPlayerAdaptor* m_player = nullptr;
    QVariantMap m_published;
    bool m_owned = false;
};

} // namespace clapdeck::remote
