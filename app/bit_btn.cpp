/*
 * Holds back the painting that a click causes and makes Enter a click key. event() emits
 * approached() before it hands the event to the base class, which then passes key presses on to
 * keyPressEvent().
 */
#include "bit_btn.h"

#include <QEvent>
#include <QKeyEvent>

namespace clapdeck {

bool TBitBtn::event(QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type == QEvent::Enter || type == QEvent::MouseButtonPress || type == QEvent::KeyPress)
        emit approached();
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        // repaint() does nothing while updates are off; turning them on again schedules the
        // paint that was skipped.
        setUpdatesEnabled(false);
        const bool handled = QPushButton::event(event);
        setUpdatesEnabled(true);
        return handled;
    }
    default:
        return QPushButton::event(event);
    }
}

void TBitBtn::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Keypad Enter arrives with KeypadModifier set; unless that is masked out, the test for no
    // modifiers would reject it.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (enter && modifiers == Qt::NoModifier) {
        event->accept();
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

} // namespace clapdeck
