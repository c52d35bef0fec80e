// MPRIS (org.mpris.MediaPlayer2 and its .Player): media keys, headset buttons, playerctl and
// KDE Connect reach Pause and Stop. The board plays one effect at a time and no MPRIS client
// can pick effect 14, so the mapping is a small one:
//   PlaybackStatus   the window's play state: Playing, Paused or Stopped;
//   Pause, PlayPause, Play   the Pause button, only between Playing and Paused: CanPlay is
//                    false while stopped, so a stray media key never starts a sound;
//   Stop             the Stop button;
//   Next, Previous, Seek, SetPosition, OpenUri   refused (CanGoNext, CanGoPrevious and
//                    CanSeek are false);
//   Volume           the slider, read only; Raise shows the window (CanRaise).
//
// Threads: GUI thread only.
#pragma once

#include "remote/remote_verbs.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

namespace clapdeck::remote {

class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ no)
    Q_PROPERTY(bool CanRaise READ yes)
    Q_PROPERTY(bool HasTrackList READ no)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ none)
    Q_PROPERTY(QStringList SupportedMimeTypes READ none)

public:
    MprisRootAdaptor(QObject* object, RemoteVerbs& verbs);

    [[nodiscard]] static bool yes() { return true; }
    [[nodiscard]] static bool no() { return false; }
    [[nodiscard]] static QString identity();
    [[nodiscard]] static QString desktopEntry();
    [[nodiscard]] static QStringList none() { return {}; }

public slots:
    void Raise();
    // CanQuit is false: the host ends the board from its window.
    void Quit() { }

private:
    RemoteVerbs& m_verbs;
};

class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ one)
    Q_PROPERTY(double MinimumRate READ one)
    Q_PROPERTY(double MaximumRate READ one)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ yes)

public:
    MprisPlayerAdaptor(QObject* object, RemoteVerbs& verbs, const QDBusConnection& connection);

    [[nodiscard]] QString playbackStatus() const;
    [[nodiscard]] QVariantMap metadata() const;
    [[nodiscard]] double volume() const;
    [[nodiscard]] bool canPlay() const;
    [[nodiscard]] bool canPause() const;
    [[nodiscard]] static double one() { return 1.0; }
    [[nodiscard]] static qlonglong position() { return 0; }
    [[nodiscard]] static bool yes() { return true; }
    [[nodiscard]] static bool no() { return false; }

    // The properties PropertiesChanged carries when the play state or the volume moves.
    [[nodiscard]] QVariantMap changingProperties() const;

public slots:
    void Pause();
    void PlayPause();
    void Play();
    void Stop();
    void Next(const QDBusMessage& message);
    void Previous(const QDBusMessage& message);
    void Seek(qlonglong offset, const QDBusMessage& message);
    void SetPosition(const QDBusObjectPath& track, qlonglong position, const QDBusMessage& message);
    void OpenUri(const QString& uri, const QDBusMessage& message);

signals:
    void Seeked(qlonglong position);

private:
    void refuse(const QDBusMessage& message, const QString& what);

    RemoteVerbs& m_verbs;
    QDBusConnection m_connection;
};

} // namespace clapdeck::remote
