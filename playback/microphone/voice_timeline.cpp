#include "microphone/voice_timeline.h"

#include <algorithm>
#include <cstdlib>

namespace clapdeck {

namespace {

constexpr std::uint64_t kMask = VoiceTimeline::kCapacity - 1;
static_assert((VoiceTimeline::kCapacity & kMask) == 0, "the capacity is a power of two");
static_assert(VoiceTimeline::kCapacity
        >= 4ULL * VoiceTimeline::kLongestCycle + VoiceTimeline::kMostGrowthFrames,
    "the queue holds the longest lag the player keeps (a cycle, the owner's cushion and its "
    "growth), the capture's cycle and a cycle more");

constexpr std::uint32_t kHistoryMask = VoiceTimeline::kLongestCycle - 1;
static_assert((VoiceTimeline::kLongestCycle & kHistoryMask) == 0, "a power of two");

// Frames looked at, newest first, for those captured in the player's own cycle.
constexpr std::uint64_t kScan = 2ULL * VoiceTimeline::kLongestCycle;

std::int64_t signedFrames(std::uint64_t frames)
{
    return static_cast<std::int64_t>(frames);
}

} // namespace

VoiceTimeline::VoiceTimeline(std::uint32_t cushion)
    : m_leastCushion(std::min(cushion, kLongestCycle)),
      m_left(kCapacity, 0.0F),
      m_right(kCapacity, 0.0F),
      m_position(kCapacity, 0),
      m_clock(kCapacity, 0),
      m_playedLeft(kLongestCycle, 0.0F),
      m_playedRight(kLongestCycle, 0.0F),
      m_fadeLeft(kFadeFrames, 0.0F),
      m_fadeRight(kFadeFrames, 0.0F)
{
}

void VoiceTimeline::capture(std::uint64_t position, std::uint32_t clock, const float* left,
    const float* right, std::uint32_t frames)
{
    ++m_captured;
    if (m_captured > 1 && (clock != m_capturedClock || position != m_capturedEnd))
        ++m_holes;
    m_capturedEnd = position + frames;
    m_capturedClock = clock;
    m_lastCapture.store(frames, std::memory_order_relaxed);
    const std::uint64_t written = m_written.load(std::memory_order_relaxed);
    const std::uint64_t read = m_read.load(std::memory_order_acquire);
    if (written + frames - read > kCapacity) {
        // The player has not taken what is queued (it is not linked, or stalled): it starts
        // afresh from newer frames once it runs, so these are not kept.
        ++m_refused;
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t slot = (written + i) & kMask;
        m_left[slot] = left != nullptr ? left[i] : 0.0F;
        m_right[slot] = right != nullptr ? right[i] : 0.0F;
        m_position[slot] = position + i;
        m_clock[slot] = clock;
    }
    m_written.store(written + frames, std::memory_order_release);
}

VoiceTimeline::Counts VoiceTimeline::counts() const
{
    Counts counts = m_counts;
    counts.captured = m_captured;
    counts.holes = m_holes;
    counts.refused = m_refused;
    return counts;
}

VoiceTimeline::Aim VoiceTimeline::aim(std::uint64_t position, std::uint32_t clock,
    std::uint32_t frames, std::uint64_t read, std::uint64_t written) const
{
    if (written == 0)
        return {0, signedFrames(frames)};
    const std::uint64_t newest = (written - 1) & kMask;
    if (m_clock[newest] == clock) {
        // The frames of the cycles before the player's: the capture of its own cycle may have
        // run already, or not yet. A graph that skipped cycles (all its nodes ran late)
        // leaves the lag as it was, however far the positions moved on.
        std::uint64_t due = written;
        const std::uint64_t scanned = written - std::min<std::uint64_t>(written - read, kScan);
        while (due > scanned && m_position[(due - 1) & kMask] >= position
            && m_clock[(due - 1) & kMask] == clock)
            --due;
        return {signedFrames(due - read), signedFrames(frames) + m_cushion};
    }
    const std::uint32_t cycle = std::max(frames, m_lastCapture.load(std::memory_order_relaxed));
    return {signedFrames(written - read), signedFrames(cycle) + frames + m_cushion};
}

void VoiceTimeline::play(
    std::uint64_t position, std::uint32_t clock, float* left, float* right, std::uint32_t frames)
{
    const std::uint32_t whole = std::min(frames, kLongestCycle);
    std::fill(left, left + frames, 0.0F);
    std::fill(right, right + frames, 0.0F);
    const std::uint64_t written = m_written.load(std::memory_order_acquire);
    m_separate = written > 0 && m_clock[(written - 1) & kMask] != clock;
    ++m_counts.played;
    if (m_playing)
        playOn(position, clock, left, right, whole, written);
    else
        start(position, clock, left, right, whole, written);
    m_quietCycles = m_playing ? 0 : std::min(m_quietCycles + 1, kResumeCycles + 1);
    remember(left, right, whole);
}

void VoiceTimeline::start(std::uint64_t position, std::uint32_t clock, float* left, float* right,
    std::uint32_t frames, std::uint64_t written)
{
    m_playedKept = 0;
    m_dryFrames = 0;
    m_wentDry = false;
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    Aim a = aim(position, clock, frames, read, written);
    if (a.lag > a.target) {
        // Older than the lag it keeps: not played.
        m_read.store(read + std::min<std::uint64_t>(a.lag - a.target, written - read),
            std::memory_order_release);
        a = aim(position, clock, frames, m_read.load(std::memory_order_relaxed), written);
    }
    const bool sameClock = !m_separate;
    // Back from a few dry cycles, the voice goes on as soon as a cycle is due, and the cushion
    // is steered back (as from a late capture); waiting for all of it would be a gap.
    const bool resuming = m_quietCycles <= kResumeCycles;
    const std::int64_t due = resuming ? a.target - m_cushion : a.target;
    const std::int64_t lead = due - a.lag; // frames of silence before the voice
    if (m_read.load(std::memory_order_relaxed) == written || lead >= frames
        || (!sameClock && lead > 0))
        return; // nothing due yet
    const auto silent = static_cast<std::uint32_t>(std::max<std::int64_t>(lead, 0));
    readQueue(left + silent, right + silent, frames - silent, written, 0, false);
    m_playing = true;
}

void VoiceTimeline::playOn(std::uint64_t position, std::uint32_t clock, float* left, float* right,
    std::uint32_t frames, std::uint64_t written)
{
    const std::uint64_t read = m_read.load(std::memory_order_relaxed);
    const std::uint64_t queued = written - read;
    Aim a = aim(position, clock, frames, read, written);
    if (m_wentDry && queued > 0 && a.lag > a.target) {
        // The frames the queue lacked came after all: the capture runs this late, so the
        // cushion keeps that much from now on.
        m_cushion = std::min<std::int64_t>(m_cushion + (a.lag - a.target),
            m_leastCushion
                + std::min<std::int64_t>(
                    std::int64_t{kMostCushionCycles} * frames, kMostGrowthFrames));
        m_wentDry = false;
        a = aim(position, clock, frames, read, written);
    }
    const std::int64_t lastCapture = m_lastCapture.load(std::memory_order_relaxed);
    const std::int64_t cycle = std::max<std::int64_t>(frames, lastCapture);
    const std::int64_t band = m_separate ? lastCapture : 0; // how much the lag swings by itself
    const std::int64_t off = a.lag - a.target;
    const bool piledUp = off > band + cycle;
    const bool early = !m_separate && a.lag < frames;
    if ((piledUp && signedFrames(queued) <= off) || (early && -off > m_playedKept)) {
        m_playing = false; // nothing it holds fits its lag: afresh
        start(position, clock, left, right, frames, written);
        return;
    }
    std::uint32_t from = 0;
    if (early && -off >= frames)
        from = frames; // the microphone missed the cycle due: none of what it holds is due yet
    else if (piledUp)
        stepBack(read, written, static_cast<std::uint64_t>(off));
    else if (early)
        from = stepForward(read, written, left, right, static_cast<std::uint32_t>(-off));
    const std::int64_t steer = !piledUp && !early && std::abs(off) > band ? off : 0;
    const std::uint32_t slips = slipsFor(frames, steer);
    const std::uint32_t got = from == frames
        ? 0
        : from + readQueue(left + from, right + from, frames - from, written, slips, steer > 0);
    if (piledUp)
        fadeIn(m_fadeLeft.data(), m_fadeRight.data(), left, right, got);
    if (got < frames) {
        ++m_counts.dry;
        m_wentDry = true;
        conceal(left, right, got, frames);
    } else {
        m_dryFrames = 0;
    }
}

void VoiceTimeline::stepBack(std::uint64_t read, std::uint64_t written, std::uint64_t frames)
{
    // Frames piled up (the player missed cycles, or ran a longer cycle before): the oldest go.
    ++m_counts.steps;
    peek(read, written);
    m_read.store(read + frames, std::memory_order_release);
}

std::uint32_t VoiceTimeline::stepForward(
    std::uint64_t read, std::uint64_t written, float* left, float* right, std::uint32_t frames)
{
    // It would play frames not due yet (a longer cycle now, a capture on time after late
    // ones): the last frames it played come again, then the queue from where it was, which
    // follows on from them.
    ++m_counts.steps;
    for (std::uint32_t i = 0; i < frames; ++i)
        recalled(frames - i, left[i], right[i]);
    peek(read, written);
    fadeIn(m_fadeLeft.data(), m_fadeRight.data(), left, right, frames);
    return frames;
}

void VoiceTimeline::peek(std::uint64_t read, std::uint64_t written)
{
    // Where the player would have gone on, for a step to fade from: a short queue's last
    // frame goes on.
    float left = 0.0F;
    float right = 0.0F;
    recalled(1, left, right);
    for (std::uint32_t i = 0; i < kFadeFrames; ++i) {
        if (read + i < written) {
            left = m_left[(read + i) & kMask];
            right = m_right[(read + i) & kMask];
        }
        m_fadeLeft[i] = left;
        m_fadeRight[i] = right;
    }
}

std::uint32_t VoiceTimeline::readQueue(float* left, float* right, std::uint32_t frames,
    std::uint64_t written, std::uint32_t slips, bool drop)
{
    std::uint64_t read = m_read.load(std::memory_order_relaxed);
    float lastLeft = 0.0F;
    float lastRight = 0.0F;
    recalled(1, lastLeft, lastRight);
    std::uint32_t slipped = 0;
    std::uint32_t nextSlip = slips > 0 ? frames / (slips + 1) : frames;
    std::uint32_t i = 0;
    for (; i < frames; ++i) {
        const std::uint64_t slot = read & kMask;
        if (i == nextSlip && slipped < slips) {
            // One frame fewer (two become their mean) or one more (the mean of the last
            // played and the next): the wave bends a little, it does not step.
            if (read + (drop ? 2 : 1) > written)
                break;
            const std::uint64_t other = drop ? (read + 1) & kMask : slot;
            const float baseLeft = drop ? m_left[slot] : lastLeft;
            const float baseRight = drop ? m_right[slot] : lastRight;
            left[i] = 0.5F * (baseLeft + m_left[other]);
            right[i] = 0.5F * (baseRight + m_right[other]);
            read += drop ? 2 : 0;
            ++slipped;
            nextSlip = static_cast<std::uint32_t>(
                static_cast<std::uint64_t>(frames) * (slipped + 1) / (slips + 1));
        } else {
            if (read >= written)
                break;
            left[i] = m_left[slot];
            right[i] = m_right[slot];
            ++read;
        }
        lastLeft = left[i];
        lastRight = right[i];
    }
    m_counts.slips += slipped;
    m_read.store(read, std::memory_order_release);
    return i;
}

std::uint32_t VoiceTimeline::slipsFor(std::uint32_t frames, std::int64_t off)
{
    if (off == 0) {
        m_slipPhase = 0;
        return 0;
    }
    m_slipPhase += frames;
    const std::uint32_t due = m_slipPhase / kSlipEvery;
    m_slipPhase %= kSlipEvery;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(due, std::abs(off)));
}

void VoiceTimeline::conceal(float* left, float* right, std::uint32_t from, std::uint32_t frames)
{
    // One cycle back: what was played there (the last cycle the queue gave, or its stand-in).
    for (std::uint32_t i = from; i < frames; ++i) {
        ++m_dryFrames;
        if (m_dryFrames > kConcealed * frames || m_playedKept < frames) {
            left[i] = 0.0F;
            right[i] = 0.0F;
            m_playing = false;
            continue;
        }
        recalled(frames - i, left[i], right[i]);
    }
}

void VoiceTimeline::remember(const float* left, const float* right, std::uint32_t frames)
{
    for (std::uint32_t i = 0; i < frames; ++i) {
        m_playedLeft[m_playedAt] = left[i];
        m_playedRight[m_playedAt] = right[i];
        m_playedAt = (m_playedAt + 1) & kHistoryMask;
    }
    m_playedKept = m_playing ? std::min(m_playedKept + frames, kLongestCycle) : 0;
}

void VoiceTimeline::recalled(std::uint32_t back, float& left, float& right) const
{
    if (back == 0 || back > m_playedKept) {
        left = 0.0F;
        right = 0.0F;
        return;
    }
    const std::uint32_t at = (m_playedAt - back) & kHistoryMask;
    left = m_playedLeft[at];
    right = m_playedRight[at];
}

void VoiceTimeline::fadeIn(
    const float* oldLeft, const float* oldRight, float* left, float* right, std::uint32_t frames)
{
    const std::uint32_t fade = std::min(frames, kFadeFrames);
    for (std::uint32_t i = 0; i < fade; ++i) {
        const float weight = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
        left[i] = oldLeft[i] + (left[i] - oldLeft[i]) * weight;
        right[i] = oldRight[i] + (right[i] - oldRight[i]) * weight;
    }
}

} // namespace clapdeck
