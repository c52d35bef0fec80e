/*
 * Puts a stream to rest after a span of silence and plays it again on use, leaving the lock and
 * the corking to the Stream it was given. tick() looks for silence, while wake() and keepAwake()
 * record use and end a rest. m_resting and m_lastUseMs are also read without the lock: tick() and
 * wake() each write one before reading the other, so at least one side notices a race.
 */
#include "outputs/rest_policy.h"

#include "common/engine_log.h"
#include "mix/mixer.h"
#include "outputs/output_settings.h"

#include <chrono>

namespace clapdeck {

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

RestPolicy::RestPolicy(Stream& stream, const char* what, const char* environmentName, Clock clock)
    : m_stream(stream),
      m_what(what),
      m_clock(clock),
      m_restAfterMs(
          unsignedFromEnvironment(environmentName, kDefaultRestAfterMs, 0, kMaxRestAfterMs)),
      m_lastUseMs(clock())
{
}

// For a newly connected stream, which already plays: the flag is cleared without calling
// restStream().
void RestPolicy::restart()
{
    m_resting.store(false, std::memory_order_seq_cst);
    m_lastUseMs.store(m_clock(), std::memory_order_seq_cst);
}

// With a limit of 3000 and the last use at 10000, this holds from 13000 on. A use later than `now`
// gives a negative span, so it counts as not silent.
bool RestPolicy::silentAt(std::int64_t now) const
{
    return now - m_lastUseMs.load(std::memory_order_seq_cst) >= m_restAfterMs;
}

void RestPolicy::tick(const Mixer& mixer)
{
    const std::int64_t now = m_clock();
    if (!mixer.empty()) {
        wake();
        return;
    }
    if (m_restAfterMs == 0 || m_resting.load(std::memory_order_seq_cst)
        || m_keptAwake.load(std::memory_order_relaxed) || !silentAt(now))
        return;
    m_stream.lockLoop();
    // Announced first, then use looked at again (see the handshake above).
    m_resting.store(true, std::memory_order_seq_cst);
    bool rested = false;
    // Catches a wake() that read m_resting before it was set and so returned early: its newer use
    // time makes silentAt(now) false.
    if (mixer.empty() && !m_keptAwake.load(std::memory_order_relaxed) && silentAt(now))
        rested = m_stream.restStream(true);
    else
        m_resting.store(false, std::memory_order_seq_cst);
    m_stream.unlockLoop();
    if (rested)
        engineLog(EngineLogLevel::Info, "%s rests (nothing played for a while)", m_what);
}

void RestPolicy::wake()
{
    // Use recorded first, then resting looked at (see the handshake above).
    m_lastUseMs.store(m_clock(), std::memory_order_seq_cst);
    if (!m_resting.load(std::memory_order_seq_cst))
        return;
    m_stream.lockLoop();
    bool woken = false;
    // Read again under the lock: tick() may have withdrawn the rest, or another wake() ended it.
    if (m_resting.load(std::memory_order_relaxed)) {
        m_resting.store(false, std::memory_order_seq_cst);
        woken = m_stream.restStream(false);
    }
    m_stream.unlockLoop();
    if (woken) // said once the loop's thread can render again
        engineLog(EngineLogLevel::Info, "%s awake", m_what);
}

// Takes no lock itself, so the caller must hold the stream's lock, as PulseOutput::disconnect()
// does. Passing false rests nothing at once; the silence is counted afresh from here.
void RestPolicy::keepAwake(bool awake)
{
    m_keptAwake.store(awake, std::memory_order_relaxed);
    m_lastUseMs.store(m_clock(), std::memory_order_seq_cst);
    if (!awake || !m_resting.load(std::memory_order_relaxed))
        return;
    m_resting.store(false, std::memory_order_seq_cst);
    if (m_stream.restStream(false))
        engineLog(EngineLogLevel::Info, "%s awake", m_what);
}

} // namespace clapdeck
