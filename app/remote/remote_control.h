// The ways of reaching the board from outside its window that live on the session bus, chosen
// at start from the environment:
//   the board's service org.clapdeck.Clapdeck (CLAPDECK_REMOTE=off: none);
//   the MPRIS player, only with CLAPDECK_MPRIS=on (and only beside the service).
// They start once the window is on the screen: nothing of them holds up its first show.
//
// Threads: GUI thread only.
#pragma once

#include "remote/board_actions.h"

#include <QObject>

#include <memory>

namespace clapdeck {

namespace remote {
class MprisService;
class RemoteService;
} // namespace remote

class RemoteControl : public QObject {
    Q_OBJECT
public:
    explicit RemoteControl(BoardActions& actions, QObject* parent = nullptr);
    ~RemoteControl() override;

    // Starts what the environment chose, from the event loop's first turn.
    void startSoon();

    // The environment's choices.
    [[nodiscard]] static bool serviceWanted();
    [[nodiscard]] static bool mprisWanted();

private:
    void start();
    void startMpris();

    BoardActions& m_actions;
    std::unique_ptr<remote::RemoteService> m_service;
    std::unique_ptr<remote::MprisService> m_mpris;
};

} // namespace clapdeck
