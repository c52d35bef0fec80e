// The two messages every interface of the board sends by hand: a call's error reply, and
// org.freedesktop.DBus.Properties.PropertiesChanged (QtDBus sends neither for an adaptor).
//
// Threads: GUI thread only.
#pragma once

#include "remote/remote_verbs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace clapdeck::remote {

// Answers `call` with the refusal as a D-Bus error; a call that was done gets QtDBus's own
// empty reply.
void answer(const QDBusConnection& connection, const QDBusMessage& call, const Outcome& outcome);

// What differs in `now` from `published`, which becomes `now`.
QVariantMap takeChanges(QVariantMap& published, const QVariantMap& now);

// Signals that `changed` (property name to new value) changed on `interface` at `path`.
void emitPropertiesChanged(const QDBusConnection& connection, const QString& path,
    const QString& interface, const QVariantMap& changed);

} // namespace clapdeck::remote
