// The engine's diagnostic lines, handed to the handler set with setEngineLogHandler (bass.h).
//
// Threads: any of the engine's threads but the audio thread (a line is formatted on the
// caller's stack and handed on synchronously).
#pragma once

#include "bass.h"

namespace clapdeck {

[[gnu::format(printf, 2, 3)]] void engineLog(EngineLogLevel level, const char* format, ...);

} // namespace clapdeck
