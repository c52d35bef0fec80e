/*
 * Carries termination signals out of signal context, where few functions may be called, to a
 * handler run in ordinary code. The signal handler writes a byte to one end of a socket pair; the
 * notifier or takePending() drains the other end and calls m_handler. The sockets and saved
 * actions are globals because a signal handler receives no object, so only one TerminationSignals
 * can exist at a time.
 */
#include "termination_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace clapdeck {

namespace {

int g_signalFds[2] = {-1, -1};

void onTerminationSignal(int)
{
    // The signal may land between a failing call and the code that reads its errno, and write
    // could change the value.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &byte, 1);
    errno = savedErrno;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr std::size_t kSignalCount = std::size(kTerminationSignals);

// What each signal did before the board took it over; restored at the end.
struct sigaction g_previousActions[kSignalCount];
// Marks the signals whose action was replaced; the destructor leaves the others alone.
bool g_taken[kSignalCount] = {};

sigset_t terminationSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kTerminationSignals)
        sigaddset(&set, sig);
    return set;
}

// This thread takes the termination signals again; one pending is delivered now.
void releaseTerminationSignals()
{
    const sigset_t set = terminationSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

void holdTerminationSignals()
{
    const sigset_t set = terminationSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> handler, QObject* parent)
    : QObject(parent), m_handler(std::move(handler))
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0) {
        releaseTerminationSignals(); // their default actions, rather than none
        return;
    }
    // Both ends are non-blocking: the signal handler must not stall on a full socket, and the
    // drain loops end when read finds nothing. A byte lost to a full socket does no harm, as the
    // unread ones already wake the reader.
    for (int fd : g_signalFds)
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::onReadable);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls that the signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        const int sig = kTerminationSignals[i];
        // A signal the caller ignores (nohup ignores SIGHUP) stays ignored.
        if (::sigaction(sig, nullptr, &g_previousActions[i]) != 0
            || g_previousActions[i].sa_handler == SIG_IGN)
            continue;
        g_taken[i] = ::sigaction(sig, &action, nullptr) == 0;
    }
    // This comes last because a pending signal is delivered here: before the sigaction calls it
    // would still meet its old action, by default the end of the process.
    releaseTerminationSignals();
}

TerminationSignals::~TerminationSignals()
{
    // Actions go back before the sockets close, so the signal handler cannot write to a closed or
    // reused descriptor.
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (std::exchange(g_taken[i], false))
            ::sigaction(kTerminationSignals[i], &g_previousActions[i], nullptr);
    }
    for (int& fd : g_signalFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::onReadable()
{
    char buffer[16];
    // Signals that came close together are drained as one: 20 waiting bytes take reads of 16 and
    // 4, then m_handler runs once.
    while (::read(g_signalFds[1], buffer, sizeof buffer) > 0) { }
    if (m_handler)
        m_handler();
}

void TerminationSignals::takePending()
{
    char buffer[16];
    bool came = false;
    // The descriptor is -1 when the socket pair could not be made; nothing is read then and the
    // handler does not run.
    while (g_signalFds[1] >= 0 && ::read(g_signalFds[1], buffer, sizeof buffer) > 0)
        came = true;
    if (came && m_handler)
        m_handler();
}

} // namespace clapdeck
