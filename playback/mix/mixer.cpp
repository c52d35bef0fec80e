/*
 * Sums voices into one interleaved stereo buffer, each voice held in an atomic slot where null
 * means free. attach() claims a slot by compare-and-swap; render() walks the slots, has mixVoice()
 * add each voice's ring frames scaled by gain and volume, and empties the slot of a voice that
 * finished. Gain and volume carry over between buffers in the voice's MixState, so a ramp
 * continues across calls, and cutStopping() works by zeroing that gain before the next render().
 */
#include "mix/mixer.h"

#include <algorithm>

namespace clapdeck {

bool Mixer::attach(Voice* voice)
{
    for (auto& slot : m_slots) {
        // Reset for each slot: a failed exchange writes the occupant into it, and the next one
        // would then compare against that voice.
        Voice* expected = nullptr;
        if (slot.compare_exchange_strong(expected, voice, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

bool Mixer::empty() const
{
    return std::all_of(m_slots.begin(), m_slots.end(),
        [](const auto& slot) { return slot.load(std::memory_order_seq_cst) == nullptr; });
}

bool Mixer::hasRoom() const
{
    return std::any_of(m_slots.begin(), m_slots.end(),
        [](const auto& slot) { return slot.load(std::memory_order_acquire) == nullptr; });
}

void Mixer::clear()
{
    for (auto& slot : m_slots)
        slot.store(nullptr, std::memory_order_relaxed);
}

bool Mixer::cutStopping(const Voice* except)
{
    for (auto& slot : m_slots) {
        const Voice* v = slot.load(std::memory_order_acquire);
        if (v != nullptr && v != except
            && v->command.load(std::memory_order_acquire) != VoiceCommand::Stop)
            return false;
    }
    for (auto& slot : m_slots) {
        Voice* v = slot.load(std::memory_order_acquire);
        if (v != nullptr && v != except) {
            // Marked started so that mixVoice() does not reset the gain to 1; at zero gain a
            // stopped voice finishes without adding a frame.
            v->mix.started = true;
            v->mix.gain = 0.0f;
        }
    }
    return true;
}

void Mixer::render(float* out, int frames, const Voice* only)
{
    if (frames <= 0 || m_held.load(std::memory_order_relaxed))
        return;
    for (auto& slot : m_slots) {
        Voice* v = slot.load(std::memory_order_acquire);
        if (v == nullptr || (only != nullptr && v != only))
            continue;
        if (mixVoice(*v, out, frames)) {
            // Emptied before retired is set, so no later render can load a pointer whose voice may
            // already be freed.
            slot.store(nullptr, std::memory_order_relaxed);
            v->retired.store(true, std::memory_order_release); // our last touch of it
        }
    }
    for (int i = 0; i < frames * 2; ++i)
        out[i] = std::clamp(out[i], -1.0f, 1.0f);
}

bool Mixer::mixVoice(Voice& v, float* out, int frames)
{
    Voice::MixState& m = v.mix;
    const VoiceCommand command = v.command.load(std::memory_order_acquire);
    const float targetVolume = std::clamp(v.volume.load(std::memory_order_relaxed), 0.0f, 1.0f);
    if (!m.started) {
        // A new voice starts at full gain and at its volume: its first sample is heard whole.
        m.started = true;
        m.volume = targetVolume;
        m.gain = 1.0f;
    }
    const float targetGain = command == VoiceCommand::Play ? 1.0f : 0.0f;
    constexpr float kGainStep = 1.0f / static_cast<float>(kRampFrames);
    // Spreads a volume change over the buffer: from 1.0 to 0.5 in 256 frames is about -0.002 a
    // frame.
    const float volumeStep = (targetVolume - m.volume) / static_cast<float>(frames);

    float gain = m.gain;
    float volume = m.volume;
    std::size_t available = v.ring->readable();
    std::size_t used = 0;
    bool stalled = false;
    bool finished = false; // stopped after its ramp, or played to its end
    for (int i = 0; i < frames; ++i) {
        if (gain < targetGain)
            gain = std::min(1.0f, gain + kGainStep);
        else if (gain > targetGain)
            gain = std::max(0.0f, gain - kGainStep);
        // Tested before the ring is read, so a silent paused voice consumes nothing and its
        // position stands still.
        if (gain == 0.0f && targetGain == 0.0f) {
            finished = command == VoiceCommand::Stop; // a paused voice holds its place
            break;
        }
        if (used == available) {
            available = v.ring->readable();
            if (used == available) {
                // Counts again after seeing decodeDone: frames written just before the flag was
                // set would otherwise be cut off.
                if (v.decodeDone.load(std::memory_order_acquire) && v.ring->readable() == used) {
                    v.ended.store(true, std::memory_order_relaxed);
                    finished = true;
                } else {
                    stalled = true;
                }
                break;
            }
        }
        volume += volumeStep;
        const float g = gain * volume;
        const float* frame = v.ring->peek(used);
        out[2 * i] += frame[0] * g;
        out[2 * i + 1] += frame[1] * g;
        ++used;
    }
    // Consumed only now, since peek() above counts from the ring's unconsumed start.
    v.ring->consume(used);
    v.position.store(v.position.load(std::memory_order_relaxed) + used, std::memory_order_relaxed);
    m.gain = gain;
    m.volume = targetVolume;
    if (v.stalled.load(std::memory_order_relaxed) != stalled)
        v.stalled.store(stalled, std::memory_order_relaxed);
    return finished;
}

} // namespace clapdeck
