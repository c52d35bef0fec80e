/*
 * Turns user input on a slider into change() signals, apart from valueChanged(). Wheel, mouse
 * press, mouse move and timer events go through notifyActions(), which counts the actions the base
 * handler triggers and emits once for each. Navigation keys and releases emit directly, and
 * setPosition() does so when code moves the value.
 */
#include "track_bar.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace clapdeck {

namespace {

bool isNavigationKey(int key)
{
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return true;
    default:
        return false;
    }
}

} // namespace

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    setRange(0, 100);
    setSingleStep(1);
    setPageStep(2);
    setTickPosition(QSlider::NoTicks);
    setValue(0);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int action) {
        // Counts just while notifyActions() runs a base handler; the triggerAction() in
        // keyPressEvent() would otherwise leave a count nobody asked for.
        if (m_counting && action != QAbstractSlider::SliderNoAction)
            ++m_actions;
    });
}

void TTrackBar::setPosition(int position)
{
    const int clamped = std::clamp(position, minimum(), maximum());
    // Compared after clamping: at value 100 in the range 0 to 100, a request for 150 emits
    // nothing.
    if (clamped == value())
        return;
    setValue(clamped);
    emit change();
}

template <typename Base> void TTrackBar::notifyActions(Base&& base)
{
    if (m_counting) { // already inside a counted handler
        // The outer call owns the counter; resetting it here would lose actions already counted.
        base();
        return;
    }
    // Handlers connected to the slider report their own failures (guarded()), so nothing
    // unwinds through QSlider.
    m_counting = true;
    m_actions = 0;
    base();
    // Cleared before the signals go out, and the count moves to a local, so a change() handler
    // that causes more slider events starts a fresh count.
    m_counting = false;
    // Fired after the base handler, when value() already holds the new position.
    for (int n = std::exchange(m_actions, 0); n > 0; --n)
        emit change();
}

void TTrackBar::keyPressEvent(QKeyEvent* event)
{
    SliderAction action = SliderNoAction;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        action = SliderSingleStepSub;
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        action = SliderSingleStepAdd;
        break;
    case Qt::Key_PageUp:
        action = SliderPageStepSub;
        break;
    case Qt::Key_PageDown:
        action = SliderPageStepAdd;
        break;
    case Qt::Key_Home:
        action = SliderToMinimum;
        break;
    case Qt::Key_End:
        action = SliderToMaximum;
        break;
    default:
        QSlider::keyPressEvent(event);
        return;
    }
    event->accept();
    const int before = value();
    triggerAction(action);
    if (value() != before)
        emit change();
}

void TTrackBar::keyReleaseEvent(QKeyEvent* event)
{
    if (isNavigationKey(event->key())) {
        event->accept();
        // A held key also produces auto-repeat releases; the track ends with the real one.
        if (!event->isAutoRepeat())
            emit change(); // the end of the track
        return;
    }
    QSlider::keyReleaseEvent(event);
}

void TTrackBar::wheelEvent(QWheelEvent* event)
{
    notifyActions([&] { QSlider::wheelEvent(event); });
}

void TTrackBar::mousePressEvent(QMouseEvent* event)
{
    notifyActions([&] { QSlider::mousePressEvent(event); });
    if (event->isAccepted()) {
        // Lets mouseReleaseEvent() ignore a release that no accepted press came before.
        m_mouseDown = true;
        m_dragged = isSliderDown(); // pressed on the thumb
    }
}

void TTrackBar::mouseMoveEvent(QMouseEvent* event)
{
    notifyActions([&] { QSlider::mouseMoveEvent(event); });
}

void TTrackBar::mouseReleaseEvent(QMouseEvent* event)
{
    QSlider::mouseReleaseEvent(event);
    if (!m_mouseDown)
        return;
    m_mouseDown = false;
    // Releasing the thumb thus emits twice, releasing after a click in the groove once.
    if (std::exchange(m_dragged, false))
        emit change(); // the thumb's final position
    emit change(); // the end of the track
}

void TTrackBar::timerEvent(QTimerEvent* event)
{
    // The base class repeats a held groove click from a timer, so those steps are counted here.
    notifyActions([&] { QSlider::timerEvent(event); });
}

} // namespace clapdeck
