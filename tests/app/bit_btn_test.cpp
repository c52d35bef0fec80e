// The effect buttons (TBitBtn) in the board window under a real X server: which keys and
// mouse events click them, that a click plays before the button paints, and the warning
// that a click may follow.
#include "window_fixture.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace clapdeck;
using namespace clapdeck::window_test;

namespace {

// ---- keyboard and mouse on the effect buttons -----------------------------------------

TEST_F(MainWindow, EnterClicksOnPressAndRepeatSpaceOnReleaseDoubleClickTwice)
{
    TestForm& f = startForm();
    TBitBtn* button = f.Buttons[4];
    button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }));
    auto key = [&](QEvent::Type type, int code, Qt::KeyboardModifiers modifiers, bool repeat) {
        QKeyEvent event(type, code, modifiers, QString(), repeat);
        QApplication::sendEvent(button, &event);
    };
    const struct {
        const char* what;
        std::function<void()> act;
        size_t plays; // effect 5 played so far
    } steps[] = {
        {"Enter press", [&] { key(QEvent::KeyPress, Qt::Key_Return, {}, false); }, 1},
        {"Enter repeat", [&] { key(QEvent::KeyPress, Qt::Key_Return, {}, true); }, 2},
        {"Enter release", [&] { key(QEvent::KeyRelease, Qt::Key_Return, {}, false); }, 2},
        {"keypad Enter", [&] { key(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, false); },
            3},
        {"Ctrl+Enter", [&] { key(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, false); },
            3},
        {"Space press", [&] { key(QEvent::KeyPress, Qt::Key_Space, {}, false); }, 3},
        {"Space repeat", [&] { key(QEvent::KeyPress, Qt::Key_Space, {}, true); }, 3},
        {"Space release", [&] { key(QEvent::KeyRelease, Qt::Key_Space, {}, false); }, 4},
        {"double-click", [&] { doubleClick(button); }, 6},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(engine.created.size(), step.plays) << step.what;
    }
    for (const std::string& path : engine.created)
        EXPECT_TRUE(endsWith(path, "/Sound/5.mp3"));
    // Each new effect cut off the one before it.
    EXPECT_EQ(engine.stopped, (std::vector<DWORD>{1, 2, 3, 4, 5}));
}

// The effect starts before the button paints its pressed or released look: a click's handler
// never waits for a paint (in a window composed with OpenGL a paint holds it for milliseconds).
// The paint still comes, right after. A release outside the button is no click.
TEST_F(MainWindow, AClickPlaysBeforeTheButtonPaintsAndOnlyInsideIt)
{
    TestForm& f = startForm();
    TBitBtn* button = f.Buttons[9];
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    button->installEventFilter(&counter);
    int paintsAtClick = -1;
    QObject::connect(button, &QPushButton::clicked, [&] { paintsAtClick = counter.paints; });

    const QPoint at = button->rect().center();
    sendMouse(button, QEvent::MouseButtonPress, at, Qt::LeftButton);
    sendMouse(button, QEvent::MouseButtonRelease, at, Qt::NoButton);
    EXPECT_EQ(paintsAtClick, 0);
    ASSERT_EQ(engine.created.size(), 1u);
    EXPECT_TRUE(endsWith(engine.created[0], "/Sound/10.mp3"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; })) << "never repainted";
    EXPECT_FALSE(button->isDown());

    sendMouse(button, QEvent::MouseButtonPress, at, Qt::LeftButton);
    sendMouse(button, QEvent::MouseButtonRelease, at + QPoint(500, 0), Qt::NoButton);
    EXPECT_EQ(engine.created.size(), 1u);
    EXPECT_FALSE(button->isDown());
    button->removeEventFilter(&counter);
}

TEST_F(MainWindow, AnEffectButtonWarnsTheEngineWhenThePointerArrivesAndWhenPressed)
{
    TestForm& f = startForm();
    TBitBtn* button = f.Buttons[3];
    const QPoint at = button->rect().center();
    QEnterEvent enter(at, button->mapTo(&f, at), button->mapToGlobal(at));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(engine.expected.size(), 1u);
    sendMouse(button, QEvent::MouseButtonPress, at, Qt::LeftButton);
    EXPECT_EQ(engine.expected.size(), 2u);
    EXPECT_TRUE(engine.created.empty()) << "the press only warns; the release plays";
    sendMouse(button, QEvent::MouseButtonRelease, at, Qt::NoButton);
    ASSERT_EQ(engine.created.size(), 1u);
    // Both warnings name the file the click then opens (effect 4's), so it can be readied.
    EXPECT_EQ(engine.expected, std::vector<std::string>(2, engine.created[0]));
    EXPECT_TRUE(engine.created[0].ends_with("/4.mp3")) << engine.created[0];

    // Pause and Stop play nothing new.
    QEnterEvent enterStop(at, f.StopBitBtn->mapTo(&f, at), f.StopBitBtn->mapToGlobal(at));
    QApplication::sendEvent(f.StopBitBtn, &enterStop);
    EXPECT_EQ(engine.expected.size(), 2u);
}

} // namespace
