/*
 * Carries out the remote verbs on BoardActions and reports the play state back. Each verb returns
 * an empty Outcome when done, or a Refusal with an error name and a text. activateAction checks a
 * name and its parameter, then hands over to play, pause or stop, so their rules hold on that path
 * too. stateName and effect read the same play state, which keeps them consistent with each other.
 */
#include "remote/remote_verbs.h"

#include "effect_count.h"
#include "remote/remote_names.h"

#include <QDBusVariant>
#include <QMetaType>

namespace clapdeck::remote {

namespace {

// A QVariant from an "av" argument may come wrapped in a QDBusVariant.
QVariant unwrapped(const QVariant& value)
{
    // Without this the type seen by effectParameter would be QDBusVariant, and a valid number
    // would be rejected. One layer is removed.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        return qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

// Nine digits at most, so the largest value is 999999999 and the conversion cannot overflow.
// Signs, spaces and non-ASCII digits give nothing; leading zeros pass, so "007" is 7.
std::optional<qint64> decimalNumber(const QString& text)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    return text.toLongLong();
}

} // namespace

Outcome RemoteVerbs::play(qint64 number)
{
    // Checked at 64 bits, before the cast to int below: a number such as 4294967297 is refused
    // here instead of wrapping to 1.
    if (number < 1 || number > kEffectCount)
        return Refusal{kErrorNoSuchEffect,
            QStringLiteral("no effect %1: the effects are numbered 1 to %2")
                .arg(number)
                .arg(kEffectCount)};
    if (!m_actions.play(static_cast<int>(number)))
        return Refusal{kErrorEffectUnavailable,
            QStringLiteral("effect %1 cannot be played now: its button is disabled").arg(number)};
    return std::nullopt;
}

Outcome RemoteVerbs::pause()
{
    if (!m_actions.pause())
        return Refusal{kErrorNothingPlays,
            QStringLiteral("nothing is playing: Pause acts only while an effect plays")};
    return std::nullopt;
}

// Never refuses, so a caller may repeat it freely.
Outcome RemoteVerbs::stop()
{
    if (m_actions.playState() != BoardActions::PlayState::Stopped)
        m_actions.stop();
    return std::nullopt;
}

Outcome RemoteVerbs::configureShortcuts()
{
    if (!m_actions.requestShortcutSettings())
        return Refusal{kErrorNoShortcuts,
            QStringLiteral("this desktop gives the board no global shortcuts to set: bind "
                           "keys to `clapdeck-remote play N` in its keyboard settings")};
    return std::nullopt;
}

// An unknown name is reported before any parameter is looked at, so a wrong action with a
// parameter still gets the list of actions. The last line can then take whatever is not pause to
// be stop.
Outcome RemoteVerbs::activateAction(const QString& name, const QVariantList& parameter)
{
    if (name == QLatin1String("play")) {
        if (const std::optional<qint64> number = effectParameter(parameter))
            return play(*number);
        return Refusal{kErrorInvalidArgs,
            QStringLiteral("the action play takes one effect number (u, i or s)")};
    }
    if (name != QLatin1String("pause") && name != QLatin1String("stop"))
        return Refusal{kErrorInvalidArgs,
            QStringLiteral("no action \"%1\": the actions are play, pause and stop").arg(name)};
    if (!parameter.isEmpty())
        return Refusal{
            kErrorInvalidArgs, QStringLiteral("the action %1 takes no parameter").arg(name)};
    return name == QLatin1String("pause") ? pause() : stop();
}

QString RemoteVerbs::stateName() const
{
    switch (m_actions.playState()) {
    case BoardActions::PlayState::Playing:
        return QString::fromLatin1(kStatePlaying);
    case BoardActions::PlayState::Paused:
        return QString::fromLatin1(kStatePaused);
    case BoardActions::PlayState::Stopped:
        break;
    }
    // Outside the switch, so that each path returns a string; Stopped arrives here by its break.
    return QString::fromLatin1(kStateStopped);
}

// The play state decides, not lastEffect, so 0 goes with "stopped" whatever was played before. The
// command's status line leaves the number out on 0.
uint RemoteVerbs::effect() const
{
    if (m_actions.playState() == BoardActions::PlayState::Stopped)
        return 0;
    return static_cast<uint>(m_actions.lastEffect());
}

// One 12 as u or i, or "12" as s, gives 12. An integer -3 is passed on and play refuses it as no
// such effect, while the string "-3" gives nothing here and becomes an invalid-argument error.
std::optional<qint64> RemoteVerbs::effectParameter(const QVariantList& parameter)
{
    if (parameter.size() != 1)
        return std::nullopt;
    const QVariant value = unwrapped(parameter.front());
    switch (value.metaType().id()) {
    case QMetaType::UInt:
        return value.toUInt();
    case QMetaType::Int:
        return value.toInt();
    case QMetaType::QString:
        return decimalNumber(value.toString());
    default:
        return std::nullopt;
    }
}

} // namespace clapdeck::remote
