// The engine's diagnostic lines, handed to the handler set with setEngineLogHandler.
#pragma once

#include "engine_log_handler.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace clapdeck {

// Formats a line on the caller's stack and hands it to the handler at once, on the caller's
// thread, which waits for it (the handler may write to a terminal or the journal).
//
// Threads: any of the engine's threads but one that renders audio or feeds a sound server;
// those use a DeferredLog.
[[gnu::format(printf, 2, 3)]] void engineLog(EngineLogLevel level, const char* format, ...);

// Lines from a thread that must not wait for the handler (libpulse's main loop, which also
// writes the speakers' stream): log() formats the line and queues it, and a thread of this
// object's own hands it to engineLog.
//
// Threads: log() from any thread; it allocates and takes a lock the handing thread holds only
// to take a line, never while the handler runs. The destructor hands on what is queued, then
// ends the thread.
class DeferredLog {
public:
    DeferredLog();
    ~DeferredLog();
    DeferredLog(const DeferredLog&) = delete;
    DeferredLog& operator=(const DeferredLog&) = delete;

    [[gnu::format(printf, 3, 4)]] void log(EngineLogLevel level, const char* format, ...);

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<EngineLogLevel, std::string>> m_lines;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace clapdeck
