/*
 * Formats log lines and passes them to one process-wide handler, on the calling thread or through
 * a queue that a DeferredLog's own thread drains into engineLog. Text beyond 1023 bytes is cut.
 */
#include "common/engine_log.h"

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
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    handler(level, line);
}

// m_thread is declared last, so the mutex, queue and flag exist before the thread uses them.
DeferredLog::DeferredLog()
    : m_thread([this] {
          std::unique_lock lock(m_mutex);
          while (true) {
              m_wake.wait(lock, [this] { return m_ending || !m_lines.empty(); });
              // Tests the queue rather than m_ending, so lines queued before destruction are still
              // handed on.
              if (m_lines.empty())
                  return; // ending, and nothing left
              auto [level, text] = std::move(m_lines.front());
              m_lines.pop_front();
              lock.unlock();
              // The "%s" keeps percent signs in the finished text from being formatted again.
              engineLog(level, "%s", text.c_str());
              lock.lock();
          }
      })
{
}

DeferredLog::~DeferredLog()
{
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void DeferredLog::log(EngineLogLevel level, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(level, line);
    }
    m_wake.notify_one();
}

} // namespace clapdeck
