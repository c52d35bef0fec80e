// The volume slider (TTrackBar) in the board window under a real X server: the change event
// for every user notification and for real changes from code, and the volume on every move.
#include "window_fixture.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace clapdeck;
using namespace clapdeck::window_test;

namespace {

// ---- the volume slider's change event -------------------------------------------------

TEST_F(MainWindow, TrackBarFiresChangeForEveryUserNotificationAndRealCodeChanges)
{
    // The fixture owns the form, so this reference and the bar taken from it stay valid until
    // TearDown resets the form.
    TestForm& f = startForm();
    TTrackBar* bar = f.TrackBar1;
    // Each row sets its own start, performs one action, then lists every volume expected in order
    // and the final position. Right at 50 expects {51, 51}, because the key release reports the
    // position again after the press has moved it. At the maximum the press moves nothing, so a
    // single 100 remains. Up and PgUp lower the position, while PgDn raises it.
    const struct {
        const char* what;
        int start;
        std::function<void()> act;
        std::vector<int> changes; // positions seen by TrackBar1Change
        int end;
    } rows[] = {
        {"code: same position", 40, [&] { bar->setPosition(40); }, {}, 40},
        {"code: other position", 40, [&] { bar->setPosition(35); }, {35}, 35},
        {"code: above range", 40, [&] { bar->setPosition(250); }, {100}, 100},
        {"code: above range at max", 100, [&] { bar->setPosition(250); }, {}, 100},
        {"code: below range", 40, [&] { bar->setPosition(-5); }, {0}, 0},
        {"Right", 50, [&] { pressAndRelease(bar, Qt::Key_Right); }, {51, 51}, 51},
        {"Up", 50, [&] { pressAndRelease(bar, Qt::Key_Up); }, {49, 49}, 49},
        {"PgDn", 50, [&] { pressAndRelease(bar, Qt::Key_PageDown); }, {52, 52}, 52},
        {"PgUp", 50, [&] { pressAndRelease(bar, Qt::Key_PageUp); }, {48, 48}, 48},
        {"Home", 50, [&] { pressAndRelease(bar, Qt::Key_Home); }, {0, 0}, 0},
        {"End at max", 100, [&] { pressAndRelease(bar, Qt::Key_End); }, {100}, 100},
        {"Right at max", 100, [&] { pressAndRelease(bar, Qt::Key_Right); }, {100}, 100},
        {"Left at min", 0, [&] { pressAndRelease(bar, Qt::Key_Left); }, {0}, 0},
        {"Right held", 50,
            [&] {
                // Auto-repeat arrives as release and press pairs flagged as repeats. The three
                // presses move 50 to 51, 52 and 53; the repeated releases add nothing, and the
                // final real release reports 53 once more.
                sendKey(bar, QEvent::KeyPress, Qt::Key_Right);
                for (int i = 0; i < 2; ++i) {
                    sendKey(bar, QEvent::KeyRelease, Qt::Key_Right, true);
                    sendKey(bar, QEvent::KeyPress, Qt::Key_Right, true);
                }
                sendKey(bar, QEvent::KeyRelease, Qt::Key_Right);
            },
            {51, 52, 53, 53}, 53},
        {"wheel one notch", 50,
            [&] {
                // An angle delta of 120 is one standard wheel notch; the pixel delta stays null.
                QWheelEvent event(QPointF(75, 11), bar->mapToGlobal(QPointF(75, 11)), QPoint(),
                    QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(bar, &event);
            },
            {52}, // Qt's wheel step, bounded by the page step
            52},
        {"click in the groove", 50,
            [&] {
                // Four pixels from the right edge is well clear of the handle at 50, so the press
                // pages by 2 instead of starting a drag.
                const QPoint at(bar->width() - 4, bar->height() / 2);
                sendMouse(bar, QEvent::MouseButtonPress, at, Qt::LeftButton);
                sendMouse(bar, QEvent::MouseButtonRelease, at, Qt::NoButton);
            },
            {52, 52}, 52},
        {"drag to the end and beyond", 0,
            [&] {
                // The handle is located when the row runs, after the bar has moved to 0; a point
                // taken earlier could miss it.
                const QPoint at = handleCentre(bar);
                sendMouse(bar, QEvent::MouseButtonPress, at, Qt::LeftButton);
                sendMouse(bar, QEvent::MouseMove, at, Qt::LeftButton); // no change: nothing
                sendMouse(bar, QEvent::MouseMove, at + QPoint(1000, 0), Qt::LeftButton);
                sendMouse(bar, QEvent::MouseMove, at + QPoint(2000, 0), Qt::LeftButton);
                sendMouse(bar, QEvent::MouseButtonRelease, at + QPoint(2000, 0), Qt::NoButton);
            },
            {100, 100, 100}, 100},
    };
    bar->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->hasFocus(); }));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        bar->setPosition(row.start);
        // Moving to the start can itself record a volume, as when the bar goes from 35 back to 40,
        // so the log is emptied after it.
        engine.volumes.clear();
        row.act();
        // The fake engine stores the volume times 100, rounded, so 0.51 compares directly with
        // position 51.
        EXPECT_EQ(engine.volumes, row.changes);
        EXPECT_EQ(bar->position(), row.end);
    }
}

TEST_F(MainWindow, DraggingAppliesTheVolumeOnEveryMove)
{
    TestForm& f = startForm();
    TTrackBar* bar = f.TrackBar1;
    const QPoint at = handleCentre(bar);
    sendMouse(bar, QEvent::MouseButtonPress, at, Qt::LeftButton);
    for (int dx = 10; dx <= 60; dx += 10)
        sendMouse(bar, QEvent::MouseMove, at + QPoint(dx, 0), Qt::LeftButton);
    // The log is not cleared in this test, so six entries also mean that start-up and the press
    // recorded none. The assertion stops here on a mismatch, as front() and back() need a
    // non-empty vector.
    ASSERT_EQ(engine.volumes.size(), 6u);
    EXPECT_TRUE(std::is_sorted(engine.volumes.begin(), engine.volumes.end()));
    EXPECT_GT(engine.volumes.front(), 0);
    EXPECT_EQ(engine.volumes.back(), bar->position());
}

} // namespace
