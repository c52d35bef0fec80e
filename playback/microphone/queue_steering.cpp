#include "microphone/queue_steering.h"

#include <pulse/timeval.h>

#include <algorithm>

namespace clapdeck {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// The queue is looked at once a second of frames; it is steered back when it is this far from
// where it settled, until it is within a tenth of that.
constexpr pa_usec_t kSteerFromUs = 4000;
constexpr pa_usec_t kSteerToUs = 400;
constexpr pa_usec_t kSettleUs = 2000000;

} // namespace

void QueueSteering::reset()
{
    m_written = 0;
    m_settledUs = 0;
    m_looks = 0;
    m_slip = 0;
}

void QueueSteering::write(
    pa_stream* stream, const float* frames, std::size_t count, pa_seek_mode_t seek)
{
    if (count == 0)
        return;
    const int slip = step(stream, count);
    const std::size_t n = slip < 0 && count > 1 ? count - 1 : count;
    pa_stream_write(stream, frames, n * kFrameBytes, nullptr, 0, seek);
    if (slip > 0)
        pa_stream_write(
            stream, frames + 2 * (count - 1), kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
}

int QueueSteering::step(pa_stream* stream, std::size_t count)
{
    m_written += count;
    if (m_slip == 0 && m_written < static_cast<std::uint64_t>(m_rate))
        return 0;
    m_written = 0;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) != 0)
        return 0; // no timing from the server yet
    if (negative != 0)
        latency = 0;
    if (m_settledUs == 0) {
        // Where the queue sits once the stream has run a moment.
        if (++m_looks * PA_USEC_PER_SEC >= kSettleUs) {
            m_settledUs = std::max<pa_usec_t>(latency, 1);
            if (m_ceilingUs != 0)
                m_settledUs = std::min(m_settledUs, m_ceilingUs);
        }
        return 0;
    }
    const pa_usec_t off = latency > m_settledUs ? latency - m_settledUs : m_settledUs - latency;
    if (off >= kSteerFromUs)
        m_slip = latency > m_settledUs ? -1 : 1;
    else if (off <= kSteerToUs)
        m_slip = 0;
    return m_slip;
}

} // namespace clapdeck
