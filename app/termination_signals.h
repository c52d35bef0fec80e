// The termination signals as events of the GUI thread.
//
// Threads: GUI thread only (the signal handler itself only writes to a socket);
// holdTerminationSignals on the process's first thread before any other starts.
#pragma once

#include <QObject>

#include <functional>

namespace clapdeck {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread, the process's first, before any
// other thread starts: every thread started later inherits the mask and never takes them, and
// one that arrives meanwhile waits, pending, until TerminationSignals takes it on this thread.
// Without this, a signal in the first moments of a start would end the board by its default
// action, with the sound server already reached.
void holdTerminationSignals();

// Routes SIGTERM, SIGHUP and SIGINT into the event loop: the signal handler only writes a
// byte to a socket pair; a notifier on the other end runs the handler on the GUI thread. Once
// the handler is in place, this thread takes the signals again (holdTerminationSignals); one that
// came before is delivered then, and takePending() runs the handler for it without waiting for
// the event loop. A signal ignored when the board started (SIGHUP under nohup) stays ignored;
// the destructor puts back what each signal did before.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void()> handler, QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Runs the handler now when a signal has come and has not been handled.
    void takePending();

private:
    void onReadable();

    std::function<void()> m_handler;
};

} // namespace clapdeck
