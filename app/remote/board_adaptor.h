// org.clapdeck.Clapdeck.Board: the board's own interface on the session bus. Play, Pause and
// Stop do what their buttons do, and never show, raise or focus the window; the properties
// are what the window shows (PropertiesChanged is sent by RemoteService).
//
// Errors: org.clapdeck.Clapdeck.Error.NoSuchEffect (a number outside 1..49),
// .EffectUnavailable (the button is disabled), .NothingPlays (Pause while nothing plays),
// .NoShortcuts (ConfigureShortcuts where nothing sets global shortcuts).
//
// Threads: GUI thread only (QtDBus delivers calls in the window's event loop).
#pragma once

#include "effect_count.h"
#include "remote/remote_verbs.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>

namespace clapdeck::remote {

class BoardAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.clapdeck.Clapdeck.Board")
    // "stopped", "playing" or "paused".
    Q_PROPERTY(QString State READ state)
    // The effect playing or paused; 0 while stopped.
    Q_PROPERTY(uint Effect READ effect)
    // The volume slider's position, 0..VolumeMaximum.
    Q_PROPERTY(uint Volume READ volume)
    Q_PROPERTY(uint VolumeMaximum READ volumeMaximum)
    Q_PROPERTY(uint EffectCount READ effectCount)

public:
    BoardAdaptor(QObject* object, RemoteVerbs& verbs, const QDBusConnection& connection);

    [[nodiscard]] QString state() const { return m_verbs.stateName(); }
    [[nodiscard]] uint effect() const { return m_verbs.effect(); }
    [[nodiscard]] uint volume() const;
    [[nodiscard]] uint volumeMaximum() const;
    [[nodiscard]] static uint effectCount() { return kEffectCount; }

public slots:
    // The slots' names are the interface's (D-Bus's CamelCase); the message is QtDBus's, for
    // an error reply.
    void Play(uint effect, const QDBusMessage& message);
    void Pause(const QDBusMessage& message);
    void Stop(const QDBusMessage& message);
    void ConfigureShortcuts(const QDBusMessage& message);

private:
    RemoteVerbs& m_verbs;
    QDBusConnection m_connection;
};

} // namespace clapdeck::remote
