// The termination signals as events of the GUI thread.
//
// Threads: GUI thread only (the signal handler itself only writes to a socket).
#pragma once

#include <QObject>

#include <functional>

namespace clapdeck {

// Routes SIGTERM, SIGHUP and SIGINT into the event loop: the signal handler only writes a
// byte to a socket pair; a notifier on the other end runs the handler on the GUI thread. A
// signal ignored when the board started (SIGHUP under nohup) stays ignored; the destructor puts
// back what each signal did before.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void()> handler, QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void onReadable();

    std::function<void()> m_handler;
};

} // namespace clapdeck
