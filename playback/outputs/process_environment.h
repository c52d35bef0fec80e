// What the outputs' libraries read from the process's environment, put there before the
// program's second thread starts.
//
// No thread of the engine writes the environment: glibc's setenv may free the array a getenv on
// another thread (Qt's, the window system's) is reading. SDL2's PulseAudio driver hands libpulse
// no stream properties of its own, and libpulse reads the rest from PULSE_PROP, so that is set
// here, once, for the whole run.
//
// Threads: the main thread, while it is the process's only thread.
#pragma once

namespace clapdeck {

// Sets PULSE_PROP (the stream's role and icon) unless the user has set it. Writes nothing and
// returns false when another thread already runs.
bool prepareOutputEnvironment();

// The threads of this process; 0 when /proc cannot tell.
[[nodiscard]] int processThreadCount();

} // namespace clapdeck
