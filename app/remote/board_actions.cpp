#include "remote/board_actions.h"

#include "MainForm_Unit.h"

#include <QMetaMethod>
#include <QTimer>

namespace clapdeck {

namespace {

bool clickable(const TBitBtn* button)
{
    return button && button->isEnabled();
}

} // namespace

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
    TBitBtn* button = effectButton(number);
    if (!clickable(button))
        return false;
    m_lastEffect = number;
    return click(button);
}

bool BoardActions::pause()
{
    return click(m_form.PauseBitBtn);
}

bool BoardActions::stop()
{
    return click(m_form.StopBitBtn);
}

TBitBtn* BoardActions::effectButton(int number) const
{
    if (number < 1 || number > kEffectCount)
        return nullptr;
    return m_form.Buttons.at(static_cast<std::size_t>(number - 1));
}

bool BoardActions::click(TBitBtn* button)
{
    if (!clickable(button))
        return false;
    button->click();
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
    if (TBitBtn* button = effectButton(number))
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
    return effectNumber(id.mid(prefix.size()).toStdString());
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
    if (!clickable(m_form.PauseBitBtn))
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
    const TBitBtn* button = effectButton(number);
    return button ? button->text() : QString();
}

} // namespace clapdeck
