// The process-wide engine behind the bass.h calls, for probes and benchmarks that need more
// than the calls show (which output plays, how often it ran dry).
#pragma once

namespace clapdeck {

class Engine;

Engine& processEngine();

// Makes the next BASS_Init use one output only: "sdl" or "pulse" (a string that lives for the
// run), or null for the usual choice (libpulse when a server answers, else SDL2).
void forceOutput(const char* name);

} // namespace clapdeck
