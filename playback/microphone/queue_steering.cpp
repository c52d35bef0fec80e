#include "microphone/queue_steering.h"

namespace clapdeck {

namespace {

// Steered once the average is this far off its target, until it has come back to it.
constexpr int kSteerFromMs = 2;
// Judged after a second of frames, and every tenth of one while steering (several of the
// pieces' patterns: an average over less swings with where it starts in them).
constexpr int kWindowsPerSecond = 1;
constexpr int kSteeringWindowsPerSecond = 10;

} // namespace

QueueSteering::QueueSteering(int rate, std::size_t targetFrames)
    : m_steerFrom(static_cast<std::uint64_t>(rate) * kSteerFromMs / 1000),
      m_window(static_cast<std::uint64_t>(rate) / kWindowsPerSecond),
      m_steeringWindow(static_cast<std::uint64_t>(rate) / kSteeringWindowsPerSecond),
      m_target(targetFrames)
{
}

void QueueSteering::reset()
{
    m_sum = 0;
    m_counted = 0;
    m_slip = 0;
}

void QueueSteering::retarget(std::size_t targetFrames)
{
    m_target = targetFrames;
    reset();
}

std::size_t QueueSteering::take(std::size_t queued, std::size_t count)
{
    if (count == 0)
        return 0;
    m_sum += static_cast<std::uint64_t>(queued) * count;
    m_counted += count;
    if (m_counted >= (m_slip == 0 ? m_window : m_steeringWindow))
        judge();
    if (m_slip < 0)
        return count + 1;
    if (m_slip > 0 && count > 1)
        return count - 1;
    return count;
}

void QueueSteering::judge()
{
    const std::uint64_t average = m_sum / m_counted;
    m_sum = 0;
    m_counted = 0;
    if (m_slip == 0) {
        const std::uint64_t off = average > m_target ? average - m_target : m_target - average;
        if (off >= m_steerFrom)
            m_slip = average > m_target ? -1 : 1;
    } else if ((m_slip < 0) == (average <= m_target)) {
        m_slip = 0; // back at the target
    }
}

} // namespace clapdeck
