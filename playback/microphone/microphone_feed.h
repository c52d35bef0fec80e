// What clapdeck_mic carries on PulseAudio, paced: the board's mix (the effects, as the
// speakers get them) and the host's voice, mixed here and handed to a writer (the source's
// pipe) in pieces. The pace of the writes is the virtual microphone's clock.
//
// While a voice runs, it leads: each piece of the microphone is written at once, mixed with as
// many frames of the effects, so clapdeck_mic runs at the microphone's clock. The effects come
// at the speakers' clock: they wait in a queue kept at the hold (QueueSteering), what the
// speakers' stream keeps queued, so an effect reaches clapdeck_mic about when the speakers
// play it. The hold follows the speakers' queue as it changes (holdFor()). A queue that ran
// dry, or whose hold grew, is filled to that length again before effects are taken from it:
// they are delayed once, never cut.
//
// With no voice, or a voice that stalls (the effects have come kStallMs ahead of it), the
// speakers lead: each piece of the effects is written as it comes, behind the same queue,
// until the voice delivers again. The effects wait for the microphone no longer than that. A
// stall is judged by the effects that came meanwhile, not by the clock: a thread held up delays
// the voice and the effects alike, and is no stall. A server on a loaded machine delivers a
// microphone's pieces up to a tenth of a second late at times, and whole: that is waited for,
// as a voice that went on at the speakers' pace would carry silence there and then the late
// pieces on top, more frames than the time that went by.
//
// A piece of the effects written at the speakers' read pointer replaces what they had queued:
// what of it is still in the queue is replaced too, so the effects in clapdeck_mic are the
// frames the speakers play, each once. As the hold is what the speakers keep queued, all of
// it is still here to replace.
//
// Threads: one (the libpulse loop's, holding its lock); nothing here allocates after the
// constructor.
#pragma once

#include "microphone/queue_steering.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace clapdeck {

class MicrophoneFeed {
public:
    // What went out since the voice began, for the log.
    struct Counts {
        std::uint64_t voiced = 0; // frames of the microphone
        std::uint64_t holes = 0; // frames of holes in it, carried as silence
        std::uint64_t stalls = 0; // times it was found stalled
        std::uint64_t paced = 0; // frames written at the speakers' pace meanwhile
    };

    // Hands `count` stereo float frames on.
    using Writer = void (*)(void* owner, const float* frames, std::size_t count);

    static constexpr int kStallMs = 150;
    // The largest piece handed to the writer at once.
    static constexpr std::size_t kPieceFrames = 512;

    MicrophoneFeed(int rate, std::size_t holdFrames, Writer writer, void* owner);

    // A recording starts: nothing is queued, and the speakers lead until a voice comes.
    void restart();
    // Frames of the effects, as written to the speakers' stream; the first are written over
    // the last `replaced` frames given before (written at the speakers' read pointer).
    void effects(const float* frames, std::size_t count, std::size_t replaced);
    // A piece of the microphone (nullptr: a hole of `count` frames, carried as silence).
    void voice(const float* frames, std::size_t count);
    // The voice is gone: the speakers lead again.
    void voiceEnded();
    // The speakers' stream keeps `frames` queued from now on: the effects are held as long
    // (at most half the queue's room).
    void holdFor(std::size_t frames);

    [[nodiscard]] std::size_t queued() const
    {
        return static_cast<std::size_t>(m_pushed - m_taken);
    }
    // Whether the voice leads: there is one, and it has not stalled.
    [[nodiscard]] bool voiceLeads() const { return m_hasVoice && !m_stalled; }
    // Frames of silence put before the effects when the voice found their queue dry.
    [[nodiscard]] std::uint64_t refills() const { return m_refills; }
    [[nodiscard]] std::size_t holdFrames() const { return m_hold; }
    [[nodiscard]] const Counts& counts() const { return m_counts; }

private:
    void push(const float* frames, std::size_t count);
    void writeAbove(std::size_t level);
    void mixPiece(const float* voice, std::size_t count);
    [[nodiscard]] const float* at(std::uint64_t frame) const;

    std::size_t m_hold;
    Writer m_writer;
    void* m_owner;
    QueueSteering m_steering;
    std::vector<float> m_ring; // the effects' queue
    std::uint64_t m_mask;
    std::uint64_t m_pushed = 0; // frames into the queue, ever
    std::uint64_t m_taken = 0; // frames out of it
    std::vector<float> m_out; // one piece to the writer
    bool m_hasVoice = false;
    bool m_refilling = true; // the voice takes no effects until the queue is full again
    bool m_stalled = false; // the effects came kStallMs ahead of the voice
    std::size_t m_stallFrames;
    std::uint64_t m_refills = 0;
    Counts m_counts;
};

} // namespace clapdeck
