// Asks the bus for a well-known name without waiting for the answer (the window's thread must
// not wait on the bus), and without queueing: a name another board holds is not taken over
// when that board ends.
//
// Threads: GUI thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace clapdeck::remote {

// Calls `answered(true)` once the name is this connection's, `answered(false)` when another
// connection holds it or the bus refused (with the reason logged in clapdeck.remote).
void requestBusName(const QDBusConnection& connection, const QString& name, QObject* context,
    std::function<void(bool owned)> answered);

} // namespace clapdeck::remote
