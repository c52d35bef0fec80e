// The engine's diagnostic lines as the board receives them (set the handler through bass.h).
#pragma once

namespace clapdeck {

enum class EngineLogLevel { Info, Warning };
using EngineLogHandler = void (*)(EngineLogLevel level, const char* message);
void setEngineLogHandler(EngineLogHandler handler);

} // namespace clapdeck
