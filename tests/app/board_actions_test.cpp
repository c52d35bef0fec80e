// The board's actions as every outside way of reaching it runs them: what a control would not
// do is refused with nothing moved, and what it would do runs the control's own handler.
#include "remote/board_actions.h"
#include "window_fixture.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace clapdeck;
using namespace clapdeck::window_test;

namespace {

using BoardActionsTest = MainWindow;

// Drives BoardActions over a started TestForm and judges each action by its return value, the
// engine's recorded calls and the form's own buttons. A play request ends as a stream created in
// the engine, while pause and stop can succeed only after the form's poll has enabled their
// buttons. Turning a shortcut id into an effect number is static and needs no window, so that
// table runs without the fixture.
TEST_F(BoardActionsTest, RefusesWhatNoControlWouldDo)
{
    TestForm& f = startForm();
    BoardActions actions(f);
    // Buttons counts from 0 and effects from 1, so index 4 is the button that play(5) in the table
    // reaches.
    f.Buttons[4]->setEnabled(false);
    const struct {
        const char* what;
        bool (*act)(BoardActions&);
    } cases[] = {
        {"effect 0", [](BoardActions& a) { return a.play(0); }},
        {"effect -1", [](BoardActions& a) { return a.play(-1); }},
        {"one past the last effect", [](BoardActions& a) { return a.play(kEffectCount + 1); }},
        {"a disabled effect button", [](BoardActions& a) { return a.play(5); }},
        {"Pause while nothing plays", [](BoardActions& a) { return a.pause(); }},
        {"Stop while nothing plays", [](BoardActions& a) { return a.stop(); }},
        {"an unknown shortcut", [](BoardActions& a) { return a.runShortcut("effect-50"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy changed(&actions, &BoardActions::changed);
        // The size before the call is the baseline, so entries already in the log do not matter
        // and one added call fails the row.
        const std::size_t calls = engine.log.size();
        EXPECT_FALSE(c.act(actions));
        EXPECT_EQ(engine.log.size(), calls);
        EXPECT_EQ(changed.size(), 0);
        EXPECT_EQ(actions.lastEffect(), 0);
    }
}

TEST_F(BoardActionsTest, PlaysPausesAndStopsThroughTheButtons)
{
    TestForm& f = startForm();
    BoardActions actions(f);
    QSignalSpy changed(&actions, &BoardActions::changed);

    // The highest number that is accepted; the refusal table covers the one after it. The rest of
    // the test needs a current effect, hence ASSERT.
    ASSERT_TRUE(actions.play(kEffectCount));
    EXPECT_EQ(actions.lastEffect(), kEffectCount);
    ASSERT_FALSE(engine.created.empty());
    EXPECT_TRUE(endsWith(engine.created.back(), "/Sound/" + std::to_string(kEffectCount) + ".mp3"))
        << engine.created.back();
    EXPECT_GE(changed.size(), 1);

    // Pause and Stop can be clicked once the poll has seen the effect play.
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.PauseBitBtn->isEnabled(); }));
    EXPECT_EQ(actions.playState(), BoardActions::PlayState::Playing);
    ASSERT_TRUE(actions.pause());
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // channel handle after it open.
    EXPECT_EQ(engine.log.back().rfind("pause ", 0), 0u) << engine.log.back();
    ASSERT_TRUE(actions.stop());
    EXPECT_EQ(engine.log.back().rfind("stop ", 0), 0u) << engine.log.back();
}

// The ids the desktop sends, and the file names Open takes, read an effect's number as
// clapdeck-remote's command line does: decimal with no sign, space or leading zero.
TEST(BoardActionsIds, ShortcutIdsNameAnEffectAsTheCommandLineDoes)
{
    // 4294967301 is 2^32 + 5, so a parser that wrapped at 32 bits would take it for effect 5. The
    // row with a non-ASCII digit keeps out parsers that accept every Unicode digit.
    const struct {
        const char* id;
        std::optional<int> effect;
    } cases[] = {
        {"effect-1", 1},
        {"effect-14", 14},
        {"effect-49", kEffectCount},
        {"effect-0", std::nullopt},
        {"effect-50", std::nullopt},
        {"effect-01", std::nullopt},
        {"effect-+5", std::nullopt},
        {"effect--5", std::nullopt},
        {"effect- 5", std::nullopt},
        {"effect-5 ", std::nullopt},
        {"effect-4294967301", std::nullopt},
        {"effect-", std::nullopt},
        {"effect-٥", std::nullopt},
        {"Effect-5", std::nullopt},
        {"pause", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(BoardActions::effectFromShortcut(QString::fromUtf8(c.id)), c.effect);
    }
}

TEST_F(BoardActionsTest, EffectNumbersNameTheirOwnButtonsOnly)
{
    TestForm& f = startForm();
    BoardActions actions(f);
    EXPECT_EQ(actions.effectCaption(1), f.Buttons[0]->text());
    EXPECT_EQ(actions.effectCaption(kEffectCount), f.Buttons[kEffectCount - 1]->text());
    // Out of range gives empty text. A null QString equals an empty one, so either passes.
    EXPECT_EQ(actions.effectCaption(0), QString());
    EXPECT_EQ(actions.effectCaption(kEffectCount + 1), QString());

    // The first and last buttons are watched because a number clamped into range would land there:
    // 0 on effect 1, kEffectCount + 1 on the last. Only expect(3) may signal, on index 2.
    QSignalSpy first(f.Buttons[0], &TBitBtn::approached);
    QSignalSpy third(f.Buttons[2], &TBitBtn::approached);
    QSignalSpy last(f.Buttons[kEffectCount - 1], &TBitBtn::approached);
    actions.expect(0);
    actions.expect(kEffectCount + 1);
    actions.expect(3);
    EXPECT_EQ(first.size(), 0);
    EXPECT_EQ(third.size(), 1);
    EXPECT_EQ(last.size(), 0);
}

} // namespace
