#include "microphone/background_write.h"

#include "common/engine_log.h"

#include <utility>

namespace clapdeck {

BackgroundWrite::BackgroundWrite(RuntimeFile file, std::string what)
    : m_file(std::move(file)), m_what(std::move(what))
{
}

BackgroundWrite::~BackgroundWrite()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

// Holding the lock.
void BackgroundWrite::startThread()
{
    if (!m_thread.joinable())
        m_thread = std::thread(&BackgroundWrite::run, this);
}

void BackgroundWrite::post(std::string text)
{
    {
        const std::lock_guard lock(m_mutex);
        m_pending = std::move(text);
        startThread();
    }
    m_wake.notify_one();
}

void BackgroundWrite::readAhead()
{
    {
        const std::lock_guard lock(m_mutex);
        m_readWanted = true;
        m_read = {}; // a read under way is stale: its result is dropped
        startThread();
    }
    m_wake.notify_one();
}

BackgroundWrite::Read BackgroundWrite::readResult()
{
    const std::lock_guard lock(m_mutex);
    return m_read;
}

void BackgroundWrite::run()
{
    bool failedOnce = false;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_ending || m_readWanted || m_pending.has_value(); });
        if (m_readWanted) {
            // First, so that the file is read as it was before anything of this writer's.
            m_readWanted = false;
            lock.unlock();
            std::optional<std::string> text = m_file.read();
            lock.lock();
            if (!m_readWanted) // else asked again meanwhile: read once more
                m_read = {true, std::move(text)};
            continue;
        }
        if (!m_pending)
            return; // ending, everything written
        const std::string text = std::move(*m_pending);
        m_pending.reset();
        lock.unlock();
        const bool wrote = m_file.write(text);
        if (!wrote && !failedOnce)
            engineLog(EngineLogLevel::Warning, "%s could not be written", m_what.c_str());
        failedOnce = failedOnce || !wrote;
        lock.lock();
    }
}

} // namespace clapdeck
