// Real-time scheduling for the threads that feed the sound server, so that a busy desktop (a
// streaming encoder on every core) does not make them late.
//
// Threads: any.
#pragma once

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

} // namespace clapdeck
