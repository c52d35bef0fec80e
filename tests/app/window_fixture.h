// What the window's tests share: the kit's fake engine at the controller's seam, a watcher
// that answers message boxes, the window under test with its settings and strip stubbed, and
// helpers that send mouse and key events as the X server delivers them.
#pragma once

#include "Application.h"
#include "MainForm_Unit.h"
#include "fake_engine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace clapdeck::window_test {

// ---- message boxes ---------------------------------------------------------------------

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    qsizetype buttons;
};

// Watches for modal message boxes while it lives; records each and presses its OK button.
class BoxCloser {
public:
    BoxCloser()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            seen.push_back({box->windowTitle(), box->text(), box->icon(), box->buttons().size()});
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start();
    }

    std::vector<SeenBox> seen;

private:
    QTimer m_timer;
};

// ---- the window under test -------------------------------------------------------------

class TestForm : public TMainForm {
public:
    using TMainForm::TMainForm;

    std::function<void()> onRestoreVolume;
    std::function<void()> onSaveSettings;
    bool bannerOpened = false;

protected:
    void restoreVolume() override
    {
        if (onRestoreVolume)
            onRestoreVolume();
    }
    void openInfoBanner() override { bannerOpened = true; }
    void saveSettings() override
    {
        if (onSaveSettings)
            onSaveSettings();
    }
};

class MainWindow : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }

    TestForm& makeForm()
    {
        form = std::make_unique<TestForm>(engine);
        return *form;
    }

    // Created, shown and active, as the entry leaves it.
    TestForm& startForm()
    {
        makeForm();
        form->doCreate();
        form->showCentred();
        EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
        return *form;
    }

    test::FakeEngine engine;
    std::unique_ptr<TestForm> form;
};

inline bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size()
        && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- events as the X server delivers them --------------------------------------------

inline void sendMouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
{
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, w->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// A double-click as the X server delivers it: press, release, press, double-click, release.
inline void doubleClick(QWidget* w)
{
    const QPoint at = w->rect().center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
             QEvent::MouseButtonPress, QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        const bool down = type != QEvent::MouseButtonRelease;
        sendMouse(w, type, at, down ? Qt::LeftButton : Qt::NoButton);
    }
}

inline QPoint handleCentre(TTrackBar* slider)
{
    // What QSlider::initStyleOption fills in (it is protected).
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.subControls = QStyle::SC_None;
    option.activeSubControls = QStyle::SC_None;
    option.orientation = slider->orientation();
    option.maximum = slider->maximum();
    option.minimum = slider->minimum();
    option.tickPosition = slider->tickPosition();
    option.tickInterval = slider->tickInterval();
    option.upsideDown = slider->invertedAppearance();
    option.direction = slider->layoutDirection();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    option.state |= QStyle::State_Horizontal;
    return slider->style()
        ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
        .center();
}

inline void sendKey(QWidget* w, QEvent::Type type, int key, bool repeat = false)
{
    QKeyEvent event(type, key, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(w, &event);
}

inline void pressAndRelease(QWidget* w, int key)
{
    sendKey(w, QEvent::KeyPress, key);
    sendKey(w, QEvent::KeyRelease, key);
}

} // namespace clapdeck::window_test
