#include "microphone/voice_timeline.h"

#include <algorithm>

namespace clapdeck {

namespace {

constexpr std::uint64_t kMask = VoiceTimeline::kCapacity - 1;
static_assert((VoiceTimeline::kCapacity & kMask) == 0, "the capacity is a power of two");

} // namespace

VoiceTimeline::VoiceTimeline() : m_left(kCapacity, 0.0F), m_right(kCapacity, 0.0F)
{
}

void VoiceTimeline::capture(std::uint64_t position, std::uint32_t clock, const float* left,
    const float* right, std::uint32_t frames)
{
    // A cycle that does not follow the last one (the microphone missed cycles, the graph's
    // clock changed): what is kept no longer runs on without a hole, so it starts anew here.
    ++m_counts.captured;
    const bool follows = m_captured && clock == m_clock;
    if (follows && position > m_end && position - m_end <= kConcealed * frames) {
        // A cycle or two missed (or this one ran late, under the next cycle's position): the
        // hole is filled as the player would fill it, and what was kept stays.
        ++m_counts.holes;
        for (std::uint64_t at = m_end; at < position; ++at) {
            const std::uint64_t from = concealed(at, frames);
            m_left[at & kMask] = m_left[from & kMask];
            m_right[at & kMask] = m_right[from & kMask];
        }
        m_end = position;
    }
    if (!follows || position != m_end) {
        m_counts.holes += m_captured ? 1 : 0;
        m_start = position;
        m_clock = clock;
        m_captured = true;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t slot = (position + i) & kMask;
        m_left[slot] = left != nullptr ? left[i] : 0.0F;
        m_right[slot] = right != nullptr ? right[i] : 0.0F;
    }
    m_end = position + frames;
    m_lastCapture = frames;
    if (m_end - m_start > kCapacity)
        m_start = m_end - kCapacity;
}

std::uint64_t VoiceTimeline::readStart(
    std::uint64_t now, std::uint64_t low, std::uint64_t high, std::uint64_t restart) const
{
    if (m_playing && m_next <= now) {
        const std::uint64_t behind = now - m_next;
        if (behind >= low && behind <= high)
            return m_next;
    }
    return restart;
}

std::uint64_t VoiceTimeline::concealed(std::uint64_t at, std::uint32_t frames) const
{
    // Just past the newest captured frame: the microphone missed a cycle or two (a graph that
    // runs late for its program), which the microphone recorded directly loses as a skip, not
    // as silence. The same place of the last captured cycle stands in for it; longer, silence.
    if (!m_captured || at < m_end || frames == 0 || at - m_end >= kConcealed * frames)
        return at;
    return at - ((at - m_end) / frames + 1) * frames;
}

void VoiceTimeline::frameAt(std::uint64_t at, std::uint32_t frames, float& left, float& right) const
{
    at = concealed(at, frames);
    const bool kept = m_captured && at >= m_start && at < m_end;
    left = kept ? m_left[at & kMask] : 0.0F;
    right = kept ? m_right[at & kMask] : 0.0F;
}

void VoiceTimeline::fadeFrom(
    std::uint64_t from, std::uint32_t frames, float* left, float* right) const
{
    // A step is faded in from where the player would have gone on, so that it makes no click.
    const std::uint32_t fade = std::min<std::uint32_t>(frames, kFadeFrames);
    for (std::uint32_t i = 0; i < fade; ++i) {
        float oldLeft = 0.0F;
        float oldRight = 0.0F;
        frameAt(from + i, frames, oldLeft, oldRight);
        const float weight = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
        left[i] = oldLeft + (left[i] - oldLeft) * weight;
        right[i] = oldRight + (right[i] - oldRight) * weight;
    }
}

void VoiceTimeline::play(
    std::uint64_t position, std::uint32_t clock, float* left, float* right, std::uint32_t frames)
{
    m_separate = m_captured && clock != m_clock;
    std::uint64_t start = 0;
    if (!m_captured) {
        start = position;
    } else if (!m_separate) {
        // The previous cycle's frames: one cycle behind, whichever node ran first. A change of
        // quantum keeps reading on while that stays within two cycles.
        start = position >= frames ? position - frames : 0;
        start = readStart(position, frames, 2ULL * frames, start);
    } else {
        // Another clock: a cushion of the longer of the two cycles behind the newest captured
        // frame, and back to it when the clocks have drifted out of the window around it.
        const std::uint64_t cycle = std::max<std::uint64_t>(frames, m_lastCapture);
        const std::uint64_t cushion = cycle + frames;
        start = readStart(m_end, frames, 2 * cushion, m_end >= cushion ? m_end - cushion : 0);
    }
    const bool step = m_playing && start != m_next;
    for (std::uint32_t i = 0; i < frames; ++i)
        frameAt(start + i, frames, left[i], right[i]);
    if (step)
        fadeFrom(m_next, frames, left, right);
    m_counts.steps += step ? 1 : 0;
    ++m_counts.played;
    m_next = start + frames;
    m_playing = m_captured;
}

} // namespace clapdeck
