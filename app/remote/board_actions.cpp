#include "remote/board_actions.h"

#include "MainForm_Unit.h"

#include <QMetaMethod>
#include <QTimer>

namespace clapdeck {

BoardActions::BoardActions(TMainForm& form, QObject* parent) : QObject(parent), m_form(form)
{
    // Connected after the window's own handler, so the controls already show the new state.
    if (m_form.PlayStateTimer)
        connect(m_form.PlayStateTimer, &QTimer::timeout, this, &BoardActions::changed);
    if (m_form.TrackBar1)
        connect(m_form.TrackBar1, &QSlider::valueChanged, this, &BoardActions::changed);
}

bool BoardActions::play(int number)
{
    if (number < 1 || number > kEffectCount)
        return false;
    TBitBtn* button = m_form.Buttons.at(static_cast<std::size_t>(number - 1));
    if (!button || !button->isEnabled())
        return false;
    m_lastEffect = number;
    button->click();
    emit changed();
    return true;
}

bool BoardActions::pause()
{
    if (!m_form.PauseBitBtn || !m_form.PauseBitBtn->isEnabled())
        return false;
    m_form.PauseBitBtn->click();
    emit changed();
    return true;
}

bool BoardActions::stop()
{
    if (!m_form.StopBitBtn || !m_form.StopBitBtn->isEnabled())
        return false;
    m_form.StopBitBtn->click();
    emit changed();
    return true;
}

void BoardActions::activate()
{
    m_form.show();
    m_form.raise();
    m_form.activateWindow();
}

void BoardActions::expect(int number)
{
    if (number < 1 || number > kEffectCount)
        return;
    if (TBitBtn* button = m_form.Buttons.at(static_cast<std::size_t>(number - 1)))
        emit button->approached();
}

void BoardActions::wake()
{
    m_form.playback().expectPlay();
}

std::optional<int> BoardActions::effectFromShortcut(const QString& id)
{
    static const QString prefix = QStringLiteral("effect-");
    if (!id.startsWith(prefix))
        return std::nullopt;
    const QStringView digits = QStringView(id).mid(prefix.size());
    if (digits.isEmpty() || digits.size() > 2 || digits.front() == u'0')
        return std::nullopt;
    bool ok = false;
    const int number = digits.toInt(&ok);
    if (!ok || number < 1 || number > kEffectCount)
        return std::nullopt;
    return number;
}

bool BoardActions::runShortcut(const QString& id)
{
    if (const std::optional<int> number = effectFromShortcut(id))
        return play(*number);
    if (id == QLatin1String("pause"))
        return pause();
    if (id == QLatin1String("stop"))
        return stop();
    return false;
}

bool BoardActions::requestShortcutSettings()
{
    if (!isSignalConnected(QMetaMethod::fromSignal(&BoardActions::shortcutSettingsRequested)))
        return false;
    emit shortcutSettingsRequested();
    return true;
}

BoardActions::PlayState BoardActions::playState() const
{
    if (!m_form.PauseBitBtn || !m_form.PauseBitBtn->isEnabled())
        return PlayState::Stopped;
    return m_form.PauseBitBtn->text() == QString::fromUtf8(kResumeCaption) ? PlayState::Paused
                                                                           : PlayState::Playing;
}

int BoardActions::volume() const
{
    return m_form.TrackBar1 ? m_form.TrackBar1->position() : 0;
}

int BoardActions::volumeMaximum() const
{
    return m_form.TrackBar1 ? m_form.TrackBar1->maximum() : 0;
}

QString BoardActions::effectCaption(int number) const
{
    if (number < 1 || number > kEffectCount)
        return {};
    const TBitBtn* button = m_form.Buttons.at(static_cast<std::size_t>(number - 1));
    return button ? button->text() : QString();
}

} // namespace clapdeck
