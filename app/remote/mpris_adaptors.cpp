/*
 * Answers MPRIS clients from the board's live state and passes their commands to RemoteVerbs.
 * Reads of the play state, effect and volume ask the board afresh, so nothing is cached here;
 * changingProperties() gathers those that move into one snapshot for comparison. Pause, PlayPause
 * and Play share one toggle, m_verbs.pause(), and differ only in the play states they let through.
 * What the board cannot do goes through refuse() to answer(), which sends a D-Bus error.
 */
#include "remote/mpris_adaptors.h"

#include "application_title.h"
#include "remote/dbus_messages.h"
#include "remote/remote_names.h"

namespace clapdeck::remote {

namespace {

using PlayState = BoardActions::PlayState;

// The track id MPRIS gives "no track".
constexpr char kNoTrack[] = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

} // namespace

MprisRootAdaptor::MprisRootAdaptor(QObject* object, RemoteVerbs& verbs)
    : QDBusAbstractAdaptor(object), m_verbs(verbs)
{
    setAutoRelaySignals(false);
}

QString MprisRootAdaptor::identity()
{
    return QString::fromUtf8(kApplicationTitle);
}

// MPRIS wants the desktop file's name without its .desktop ending; the service name serves as
// that.
QString MprisRootAdaptor::desktopEntry()
{
    return QString::fromLatin1(kServiceName);
}

void MprisRootAdaptor::Raise()
{
    m_verbs.activate();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(
    QObject* object, RemoteVerbs& verbs, const QDBusConnection& connection)
    : QDBusAbstractAdaptor(object), m_verbs(verbs), m_connection(connection)
{
    setAutoRelaySignals(false);
}

QString MprisPlayerAdaptor::playbackStatus() const
{
    switch (m_verbs.actions().playState()) {
    case PlayState::Playing:
        return QStringLiteral("Playing");
    case PlayState::Paused:
        return QStringLiteral("Paused");
    case PlayState::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

QVariantMap MprisPlayerAdaptor::metadata() const
{
    const uint effect = m_verbs.effect();
    // Effect 0 stands for none and gets the special track id with no title.
    if (effect == 0)
        return {{QStringLiteral("mpris:trackid"),
            QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(kNoTrack)))}};
    // Effect 14 gets a track id ending in /effect/14, so a client sees another track when the
    // effect changes.
    return {
        {QStringLiteral("mpris:trackid"),
            QVariant::fromValue(QDBusObjectPath(
                QStringLiteral("%1/effect/%2").arg(QLatin1String(kObjectPath)).arg(effect)))},
        {QStringLiteral("xesam:title"), m_verbs.actions().effectCaption(static_cast<int>(effect))},
    };
}

// Scales to MPRIS's range from 0.0 to 1.0: 30 of 100 gives 0.3. The cast keeps the division from
// truncating to 0, and a maximum of 0 gives 0.0 instead of a division by zero.
double MprisPlayerAdaptor::volume() const
{
    const int maximum = m_verbs.actions().volumeMaximum();
    return maximum > 0 ? static_cast<double>(m_verbs.actions().volume()) / maximum : 0.0;
}

bool MprisPlayerAdaptor::canPlay() const
{
    return m_verbs.actions().playState() == PlayState::Paused;
}

bool MprisPlayerAdaptor::canPause() const
{
    return m_verbs.actions().playState() != PlayState::Stopped;
}

// Constant properties such as Rate stay out, as they never need a change signal.
QVariantMap MprisPlayerAdaptor::changingProperties() const
{
    return {
        {QStringLiteral("PlaybackStatus"), playbackStatus()},
        {QStringLiteral("Metadata"), metadata()},
        {QStringLiteral("Volume"), volume()},
        {QStringLiteral("CanPlay"), canPlay()},
        {QStringLiteral("CanPause"), canPause()},
    };
}

// pause() toggles, so without the check a Pause sent while paused would resume the sound.
void MprisPlayerAdaptor::Pause()
{
    if (m_verbs.actions().playState() == PlayState::Playing)
        m_verbs.pause();
}

void MprisPlayerAdaptor::PlayPause()
{
    if (m_verbs.actions().playState() != PlayState::Stopped)
        m_verbs.pause();
}

void MprisPlayerAdaptor::Play()
{
    if (m_verbs.actions().playState() == PlayState::Paused)
        m_verbs.pause();
}

void MprisPlayerAdaptor::Stop()
{
    m_verbs.stop();
}

void MprisPlayerAdaptor::refuse(const QDBusMessage& message, const QString& what)
{
    answer(m_connection, message,
        Refusal{kErrorNotSupported,
            what + QStringLiteral(": the board plays one effect at a time, chosen on the board")});
}

// QtDBus fills a trailing QDBusMessage parameter with the call itself; it is no argument of the
// D-Bus method, but the error reply is built from it.
void MprisPlayerAdaptor::Next(const QDBusMessage& message)
{
    refuse(message, QStringLiteral("no next effect"));
}

void MprisPlayerAdaptor::Previous(const QDBusMessage& message)
{
    refuse(message, QStringLiteral("no previous effect"));
}

void MprisPlayerAdaptor::Seek(qlonglong /*offset*/, const QDBusMessage& message)
{
    refuse(message, QStringLiteral("no seeking"));
}

void MprisPlayerAdaptor::SetPosition(
    const QDBusObjectPath& /*track*/, qlonglong /*position*/, const QDBusMessage& message)
{
    refuse(message, QStringLiteral("no seeking"));
}

void MprisPlayerAdaptor::OpenUri(const QString& /*uri*/, const QDBusMessage& message)
{
    refuse(message, QStringLiteral("no opening"));
}

} // namespace clapdeck::remote
