/*
 * Formats diagnostic lines on the caller's stack and passes them synchronously to one process-wide
 * handler; while none is set, nothing is formatted.
 */
#include "engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace clapdeck {

namespace {
std::atomic<EngineLogHandler> g_handler{nullptr};
} // namespace

void setEngineLogHandler(EngineLogHandler handler)
{
    g_handler.store(handler, std::memory_order_release);
}

void engineLog(EngineLogLevel level, const char* format, ...)
{
    const EngineLogHandler handler = g_handler.load(std::memory_order_acquire);
    if (handler == nullptr)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    // Longer lines are cut to 1023 characters; the buffer ends with this call.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    handler(level, line);
}

} // namespace clapdeck
