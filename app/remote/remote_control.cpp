/*
 * Starts the board's session-bus service and, once that service owns its name, the MPRIS player,
 * as two environment variables choose. startSoon defers the work to the event loop; start creates
 * the service, and its `serving` signal leads to startMpris.
 */
#include "remote/remote_control.h"

#include "remote/mpris_service.h"
#include "remote/remote_log.h"
#include "remote/remote_service.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

namespace clapdeck {

RemoteControl::RemoteControl(BoardActions& actions, QObject* parent)
    : QObject(parent), m_actions(actions)
{
}

// Defaulted here because the header only declares the two service types, and unique_ptr needs them
// complete to delete them.
RemoteControl::~RemoteControl() = default;

bool RemoteControl::serviceWanted()
{
    // Only the exact value "off" disables the service; unset, empty or "OFF" leaves it on. MPRIS
    // is the reverse and needs exactly "on".
    return qgetenv("CLAPDECK_REMOTE") != "off";
}

bool RemoteControl::mprisWanted()
{
    return qgetenv("CLAPDECK_MPRIS") == "on";
}

void RemoteControl::startSoon()
{
    QTimer::singleShot(0, this, &RemoteControl::start);
}

void RemoteControl::start()
{
    if (!serviceWanted()) {
        qCInfo(lcRemote) << "CLAPDECK_REMOTE=off: no remote control";
        return;
    }
    QElapsedTimer took;
    took.start();
    m_service = std::make_unique<remote::RemoteService>(m_actions);
    // Connected before start(), so the signal cannot be missed.
    if (mprisWanted())
        connect(m_service.get(), &remote::RemoteService::serving, this, &RemoteControl::startMpris);
    m_service->start();
    qCInfo(lcRemote) << "on the session bus in" << took.nsecsElapsed() / 1000 << "us";
}

void RemoteControl::startMpris()
{
    // m_mpris is declared after m_service, so it is destroyed first, while the verbs it was given
    // still exist.
    m_mpris = std::make_unique<remote::MprisService>(m_service->verbs(), m_service->connection());
    m_mpris->start();
}

} // namespace clapdeck
