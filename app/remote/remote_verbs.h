// What the board's bus interfaces do, said once for all of them (its own interface,
// org.freedesktop.Application and MPRIS): each verb acts through BoardActions, so it clicks the
// control a host would click, and says why when it refuses. The D-Bus layer turns a refusal
// into an error reply.
//
// Threads: GUI thread only.
#pragma once

#include "remote/board_actions.h"

#include <QString>
#include <QVariantList>

#include <optional>

namespace clapdeck::remote {

// Why a call was refused: the D-Bus error's name (one of remote_names.h) and its text.
struct Refusal {
    const char* name;
    QString message;
};
// Nothing when the call was done.
using Outcome = std::optional<Refusal>;

class RemoteVerbs {
public:
    explicit RemoteVerbs(BoardActions& actions) : m_actions(actions) { }

    // Clicks effect button `number`; numbers outside 1..49 are refused before anything moves.
    Outcome play(qint64 number);
    // Clicks Pause; refused while nothing plays (the button is disabled then).
    Outcome pause();
    // Clicks Stop when something plays; when nothing does, the board already is where Stop
    // would take it, and the call is done without a click.
    Outcome stop();
    // Asks the desktop to show the board's global shortcuts; refused when nothing sets them.
    Outcome configureShortcuts();
    // org.freedesktop.Application's ActivateAction: "play" with one number (u, i or s),
    // "pause" and "stop" with none.
    Outcome activateAction(const QString& name, const QVariantList& parameter);
    void activate() { m_actions.activate(); }

    // "stopped", "playing" or "paused", as the window shows it.
    [[nodiscard]] QString stateName() const;
    // The effect playing or paused, 0 while stopped.
    [[nodiscard]] uint effect() const;
    [[nodiscard]] BoardActions& actions() { return m_actions; }
    [[nodiscard]] const BoardActions& actions() const { return m_actions; }

    // The effect number ActivateAction's "play" parameter names: one u, i or s (decimal
    // digits); nothing for any other shape. The range is play()'s to check.
    [[nodiscard]] static std::optional<qint64> effectParameter(const QVariantList& parameter);

private:
    BoardActions& m_actions;
};

} // namespace clapdeck::remote
