#include "microphone/microphone_feed.h"

#include <algorithm>

namespace clapdeck {

namespace {

// The effects' queue: well above the speakers' longest queue and a stall's worth of frames.
constexpr std::size_t kRingFrames = 16384; // a power of two
constexpr std::size_t kLongestHold = kRingFrames / 2;

} // namespace

MicrophoneFeed::MicrophoneFeed(int rate, std::size_t holdFrames, Writer writer, void* owner)
    : m_hold(std::min(holdFrames, kLongestHold)),
      m_writer(writer),
      m_owner(owner),
      m_steering(rate, m_hold),
      m_ring(kRingFrames * 2, 0.0f),
      m_mask(kRingFrames - 1),
      m_out(kPieceFrames * 2, 0.0f),
      m_stallFrames(static_cast<std::size_t>(rate) * kStallMs / 1000)
{
}

void MicrophoneFeed::restart()
{
    m_pushed = 0;
    m_taken = 0;
    m_hasVoice = false;
    m_stalled = false;
    m_refilling = true;
    m_steering.reset();
}

const float* MicrophoneFeed::at(std::uint64_t frame) const
{
    return &m_ring[(frame & m_mask) * 2];
}

void MicrophoneFeed::effects(const float* frames, std::size_t count, std::size_t replaced)
{
    // What the speakers had queued and is still here is written over; what of it has gone out
    // already stays as it went (the new frames follow it, each once).
    m_pushed -= std::min(replaced, queued());
    push(frames, count);
    if (m_hasVoice && !m_stalled && queued() > m_hold + m_stallFrames) {
        m_stalled = true;
        ++m_counts.stalls;
    }
    if (!voiceLeads())
        writeAbove(m_hold);
}

void MicrophoneFeed::push(const float* frames, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        float* slot = &m_ring[((m_pushed + i) & m_mask) * 2];
        slot[0] = frames[2 * i];
        slot[1] = frames[2 * i + 1];
    }
    m_pushed += count;
    if (queued() > kRingFrames)
        m_taken = m_pushed - kRingFrames; // a voice that stalled: its oldest are let go
}

// The speakers lead: what the queue holds beyond `level` goes out as it is.
void MicrophoneFeed::writeAbove(std::size_t level)
{
    while (queued() > level) {
        const std::size_t n = std::min(queued() - level, kPieceFrames);
        for (std::size_t i = 0; i < n; ++i) {
            const float* frame = at(m_taken + i);
            m_out[2 * i] = frame[0];
            m_out[2 * i + 1] = frame[1];
        }
        m_taken += n;
        if (m_hasVoice)
            m_counts.paced += n;
        m_writer(m_owner, m_out.data(), n);
    }
}

void MicrophoneFeed::voice(const float* frames, std::size_t count)
{
    // A hole that comes after a stall (a source suspended, say) spans time the speakers have
    // carried clapdeck_mic through already: it is not carried again.
    if (frames == nullptr && !voiceLeads())
        return;
    if (!m_hasVoice) {
        m_hasVoice = true;
        m_steering.reset();
        m_counts = Counts{};
    }
    m_stalled = false;
    (frames != nullptr ? m_counts.voiced : m_counts.holes) += count;
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kPieceFrames);
        mixPiece(frames != nullptr ? frames + 2 * done : nullptr, n);
        done += n;
    }
}

// One piece of the voice with as many frames of the effects (one more or one fewer while
// their queue is steered); none while the queue is being filled again.
void MicrophoneFeed::mixPiece(const float* voice, std::size_t count)
{
    if (m_refilling && queued() >= m_hold) {
        m_refilling = false;
        m_steering.reset();
    } else if (!m_refilling && queued() < count) {
        m_refilling = true; // dry: the effects wait until their queue is full again
    }
    std::size_t take = 0;
    if (m_refilling)
        m_refills += count;
    else
        take = std::min(m_steering.take(queued(), count), queued());
    for (std::size_t i = 0; i < count; ++i) {
        const float* effect = take > 0 ? at(m_taken + std::min(i, take - 1)) : nullptr;
        for (std::size_t c = 0; c < 2; ++c) {
            const float v = voice != nullptr ? voice[2 * i + c] : 0.0f;
            m_out[2 * i + c] = effect != nullptr ? v + effect[c] : v;
        }
    }
    m_taken += take;
    m_writer(m_owner, m_out.data(), count);
}

void MicrophoneFeed::holdFor(std::size_t frames)
{
    const std::size_t hold = std::min(frames, kLongestHold);
    if (hold == m_hold)
        return;
    const bool grew = hold > m_hold;
    m_hold = hold;
    m_steering.retarget(hold);
    if (!voiceLeads()) {
        writeAbove(m_hold); // a shorter hold: what is beyond it goes out now
        return;
    }
    // The voice goes on; the effects pause until their queue has grown to the new hold. To a
    // shorter one the queue is steered down, a frame a take.
    if (grew)
        m_refilling = true;
}

void MicrophoneFeed::voiceEnded()
{
    m_hasVoice = false;
    m_stalled = false;
    m_refilling = true;
}

} // namespace clapdeck
