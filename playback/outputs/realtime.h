// Real-time scheduling for the threads that feed the sound server, so that a busy desktop (a
// streaming encoder on every core) does not make them late.
//
// Threads: any. makeThreadRealtime may block for up to a second (the system bus): a thread that
// renders audio or feeds the server asks through a RealtimeRequest instead.
#pragma once

#include <thread>

namespace clapdeck {

// The priority asked for: below a sound server's own threads (PipeWire and PulseAudio ask for
// 20 and more), within what RealtimeKit grants by default.
inline constexpr int kRealtimePriority = 10;

// Makes a thread of this process (its kernel id; 0: the calling thread) SCHED_FIFO (reset on
// fork) at kRealtimePriority: directly when the process may (RLIMIT_RTPRIO or CAP_SYS_NICE),
// else through RealtimeKit on the system bus, as desktop audio clients do. Returns how it was
// done ("sched_setscheduler", "RealtimeKit"), or null when neither works: the thread then goes
// on at normal priority. May block for up to a second (the bus): never call it on a thread
// that renders audio.
const char* makeThreadRealtime(int thread = 0);

// Asks for real-time priority for another thread from a thread of its own, so that the thread
// that asks (an audio thread, the decoder's) never waits for the bus, and writes the outcome to
// the engine's log with `who` naming the thread (a string that outlives the request). A thread
// already at a real-time policy (a sound server's module made it so) is left as it is.
//
// Threads: ask() never blocks but for a previous request still running, and may be called from
// any one thread at a time; the destructor and wait() wait for the request (up to a second).
class RealtimeRequest {
public:
    void ask(int thread, const char* who);
    void wait();

private:
    std::jthread m_thread;
};

} // namespace clapdeck
