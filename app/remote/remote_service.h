// The board on the session bus while it runs: org.clapdeck.Clapdeck at /org/clapdeck/Clapdeck,
// with the board's own interface (BoardAdaptor) and org.freedesktop.Application
// (ApplicationAdaptor), introspectable. Session bus only; no service file, so nothing starts a
// board from a call.
//
// Two boards: the first one keeps the name. A second one logs one line in clapdeck.remote,
// takes its object off the bus and serves nothing; `clapdeck-remote` keeps reaching the first.
//
// Threads: GUI thread only.
#pragma once

#include "remote/remote_verbs.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

namespace clapdeck::remote {

class RemoteService : public QObject {
    Q_OBJECT
public:
    explicit RemoteService(BoardActions& actions, QObject* parent = nullptr);
    ~RemoteService() override;

    // Puts the object on the session bus and asks for the name; the bus answers later, in the
    // event loop, and `serving` follows. Nothing when there is no session bus (logged).
    void start();

    [[nodiscard]] bool isServing() const { return m_serving; }
    [[nodiscard]] RemoteVerbs& verbs() { return m_verbs; }
    [[nodiscard]] const QDBusConnection& connection() const { return m_connection; }

signals:
    // The name is the board's: whatever else goes on this bus (MPRIS) may follow.
    void serving();

private:
    void onNameAnswer(bool owned);
    void publishChanges();
    [[nodiscard]] QVariantMap properties() const;

    RemoteVerbs m_verbs;
    QDBusConnection m_connection;
    QObject m_object; // what the bus calls: the adaptors are its children
    QVariantMap m_published;
    bool m_serving = false;
};

} // namespace clapdeck::remote
