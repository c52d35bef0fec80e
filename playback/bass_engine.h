// The process-wide engine behind the bass.h calls, for probes and benchmarks that need more
// than the calls show (which output plays, how often it ran dry).
#pragma once

namespace clapdeck {

class Engine;

Engine& processEngine();

} // namespace clapdeck
