// The volume slider (the board's documented interface fixes the name TTrackBar).
//
// Threads: GUI thread only.
#pragma once

#include <QSlider>

namespace clapdeck {

// A horizontal slider whose change() signal follows a track bar's change event: it fires for
// every scroll notification caused by the user (keys, clicks in the groove, drags, the wheel,
// the end of a key press or of a mouse press) whether or not the position moved, and for a
// position set by code only when the clamped value differs from the current one. It never
// follows valueChanged().
//
// Keys, as on a horizontal track bar: Left/Up and PgUp move towards the minimum, Right/Down
// and PgDn towards the maximum, Home/End to the ends. A key press that cannot move the
// position (at the range end) sends nothing; its release still ends the track once.
class TTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TTrackBar(QWidget* parent = nullptr);

    [[nodiscard]] int position() const { return value(); }
    void setPosition(int position);

signals:
    void change();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Runs a base handler and then fires change() once per slider action it triggered.
    template <typename Base> void notifyActions(Base&& base);

    int m_actions = 0;
    bool m_counting = false;
    bool m_mouseDown = false;
    bool m_dragged = false;
};

} // namespace clapdeck
