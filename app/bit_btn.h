// The board's buttons (the board's documented interface fixes the name TBitBtn and its Tag).
//
// Threads: GUI thread only.
#pragma once

#include <QPushButton>

namespace clapdeck {

// A push button carrying a number. Enter (also keypad Enter) clicks it on key press and again
// on each auto-repeat, with no Shift, Ctrl or Alt held; Space clicks it on release.
//
// Sound before pixels: Qt paints a button synchronously when it is pressed and again before it
// emits clicked(). In a window composed with OpenGL (the web strip's), and in software where
// there is no GPU, each such paint holds the click for milliseconds. Here the mouse and key
// events that press and click the button paint on the next pass of the event loop instead, so
// the click's handler runs first; what is painted, and which events click, are Qt's own.
//
// approached() is the warning a click may follow: the pointer entered the button, or a mouse
// button or key went down on it.
class TBitBtn : public QPushButton {
    Q_OBJECT
public:
    explicit TBitBtn(QWidget* parent = nullptr) : QPushButton(parent) { }

    int Tag = 0;

signals:
    void approached();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace clapdeck
