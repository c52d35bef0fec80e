// A wait on libpulse's threaded main loop with a deadline: libpulse's own wait has none, and a
// server that stops answering must not hold the board.
//
// Threads: any but the loop's own, holding the loop's lock (the wait lets go of it while it
// sleeps). Whatever can make `done` true must call pa_threaded_mainloop_signal, as libpulse's
// state and operation callbacks do when written so.
#pragma once

#include <pulse/pulseaudio.h>

namespace clapdeck {

// A timer on the loop's real-time clock that signals the loop once `timeoutMs` have passed.
class PulseDeadline {
public:
    // `context` only lends its main loop to the timer; it need not be connected.
    PulseDeadline(pa_threaded_mainloop* loop, pa_context* context, unsigned timeoutMs);
    ~PulseDeadline();
    PulseDeadline(const PulseDeadline&) = delete;
    PulseDeadline& operator=(const PulseDeadline&) = delete;

    // True once the time is up, or at once when no timer could be made (waiting then could
    // last for ever). Under the loop's lock.
    [[nodiscard]] bool passed() const { return m_passed || m_timer == nullptr; }

private:
    static void onTimer(pa_mainloop_api* api, pa_time_event* timer, const timeval* tv, void* self);

    pa_threaded_mainloop* m_loop;
    pa_time_event* m_timer = nullptr;
    bool m_passed = false; // written by the loop's thread, under its lock
};

// Waits until done() is true or `timeoutMs` have passed; returns done(). See the top of the
// file for the thread and the lock.
template <typename Done>
bool waitOnPulseLoop(pa_threaded_mainloop* loop, pa_context* context, unsigned timeoutMs, Done done)
{
    const PulseDeadline deadline(loop, context, timeoutMs);
    while (!done() && !deadline.passed())
        pa_threaded_mainloop_wait(loop);
    return done();
}

} // namespace clapdeck
