// What every way of reaching the board from outside its window does: the D-Bus service, the
// desktop's global shortcuts, X11 key grabs and MPRIS all end here. Each action runs exactly
// what the matching control does (the same handler, on the window's thread), and none shows,
// raises or focuses the window but activate().
//
// Threads: GUI thread only.
#pragma once

#include "effect_count.h"

#include <QObject>
#include <QString>

#include <optional>

namespace clapdeck {

class TBitBtn;
class TMainForm;

class BoardActions : public QObject {
    Q_OBJECT
public:
    // What the window shows of the play state, read off the controls the poll sets.
    enum class PlayState { Stopped, Playing, Paused };

    explicit BoardActions(TMainForm& form, QObject* parent = nullptr);

    // Clicks effect button `number` (1..49): the effect before it is cut off. False, and
    // nothing happens, for any other number.
    bool play(int number);
    // Clicks Pause, or Stop, when the button can be clicked (something plays); false when it
    // is disabled, as a click on it would do nothing.
    bool pause();
    bool stop();
    // Shows and raises the window: the one action that does.
    void activate();
    // Effect `number` (1..49) may be played next: what the pointer's arrival on its button
    // does (an output that rests wakes, and the effect's file is readied ahead).
    void expect(int number);
    // Some effect may be played next, which one unknown: an output that rests wakes.
    void wake();

    // The shortcut ids the desktop knows the board's actions by: "effect-1" .. "effect-49",
    // "pause", "stop". Runs the one it names; false for an unknown id.
    bool runShortcut(const QString& id);
    // The effect number an id names ("effect-N", N as effectNumber reads it), or nothing.
    [[nodiscard]] static std::optional<int> effectFromShortcut(const QString& id);

    [[nodiscard]] PlayState playState() const;
    // The effect last played from its button (0 before the first), whatever its state now.
    [[nodiscard]] int lastEffect() const { return m_lastEffect; }
    // The slider's position and maximum.
    [[nodiscard]] int volume() const;
    [[nodiscard]] int volumeMaximum() const;
    // An effect button's caption (1..49), as the desktop's shortcut list shows it.
    [[nodiscard]] QString effectCaption(int number) const;

    // Asks the desktop to show where the board's global shortcuts are set. False when no
    // way of setting them answers (nothing is connected to shortcutSettingsRequested).
    bool requestShortcutSettings();

signals:
    // The play state or the volume may have changed (after every poll and every action).
    void changed();
    // Emitted by requestShortcutSettings(); the desktop's shortcuts connect here.
    void shortcutSettingsRequested();

private:
    // Effect button `number`, or nullptr for a number outside 1..kEffectCount.
    [[nodiscard]] TBitBtn* effectButton(int number) const;
    // Clicks `button` as a hand would, when it can be clicked; false, and nothing happens, when
    // it is missing or disabled.
    bool click(TBitBtn* button);

    TMainForm& m_form;
    int m_lastEffect = 0;
};

} // namespace clapdeck
