// The host's voice between the board's two 内放 nodes on PipeWire: a queue of the frames the
// capture node took from the microphone, in the order it took them, which the player drains
// into clapdeck_mic one cycle later.
//
// The two nodes share no link, so the graph orders them freely within a cycle, and under load
// the capture does not keep to the cycles: it runs late, after the player of the next cycle,
// and then twice in one cycle, or the microphone gives nothing for a cycle and twice as much
// in the next. Its frames still come in order, so the player reads them in order; each frame
// carries the graph clock position of the cycle it was captured in, and that position says how
// far behind its own cycle the player is reading (its lag).
//
// The lag is held at one cycle, plus a cushion: the owner's at first, and once the queue has
// run dry and the late frames have come after all, as much more as they showed was needed (up
// to kMostCushionCycles, kMostGrowthFrames at most). Off its aim by less than a cycle either way,
// the lag is steered back a frame at a time (one of every kSlipEvery frames dropped or added, each
// as the mean of two neighbours: no step in the wave). Further off, the player steps: back when
// frames have piled up, forward (repeating what it played last) when it would read frames not yet
// due. A queue that runs dry costs the voice only the frames missing: for a cycle or two what it
// played last stands in (as a skip sounds), then silence, and the voice starts afresh when
// frames come again (at once after a short silence, its cushion steered back after; after a
// long one, with the cushion). Every step is faded in over kFadeFrames from where it would have
// gone on: no click.
//
// A capture on another clock than the player's (each node's cycle names its clock) has
// positions that mean nothing to the player: the lag is then the number of frames queued,
// aimed at the longer of the two cycles and the player's own.
//
// Threads: capture() on one thread, play() on one (the same or another: the queue is a
// single-producer, single-consumer ring, with its two ends atomic), counts() once neither
// runs any more. No allocation after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace clapdeck {

class VoiceTimeline {
public:
    // Frames queued at most: several cycles of the longest quantum a graph runs at.
    static constexpr std::uint64_t kCapacity = 65536;
    // The longest cycle played whole (a graph's largest quantum); the rest of a longer one is
    // silence.
    static constexpr std::uint32_t kLongestCycle = 8192;
    // Cycles of a dry queue filled in from what was played last, before silence.
    static constexpr std::uint32_t kConcealed = 2;
    // Frames over which the player fades into a step it takes.
    static constexpr std::uint32_t kFadeFrames = 64;
    // While the lag is steered, one frame in this many is dropped or added.
    static constexpr std::uint32_t kSlipEvery = 256;
    // How far late frames may grow the cushion beyond the owner's: this many of the player's
    // cycles, and no more than kMostGrowthFrames.
    static constexpr std::uint32_t kMostCushionCycles = 8;
    static constexpr std::uint32_t kMostGrowthFrames = 1024;
    // A voice silent for no more cycles than this (the queue ran dry) goes on as soon as it
    // has a cycle again, before its cushion is back.
    static constexpr std::uint32_t kResumeCycles = 32;

    // `cushion`: frames the player keeps beyond its one cycle from the start, so that a cycle
    // the capture misses (its frames lost) is skipped over as the microphone recorded
    // directly skips it, not filled in.
    explicit VoiceTimeline(std::uint32_t cushion = 0);

    // Frames `frames` captured in the cycle at `position` of the clock `clock` (left, right;
    // null: silence).
    void capture(std::uint64_t position, std::uint32_t clock, const float* left, const float* right,
        std::uint32_t frames);
    // Fills `frames` frames for the cycle at `position` of `clock`.
    void play(std::uint64_t position, std::uint32_t clock, float* left, float* right,
        std::uint32_t frames);

    // The player runs on another clock than the capture (its last cycle said so).
    [[nodiscard]] bool separateClocks() const { return m_separate; }

    // What the voice went through, for the log. The capture's: cycles it captured, those that
    // did not follow on from the cycle before (a hole: it ran late or the microphone missed
    // cycles), those the full queue had no room for. The player's: cycles it played, those
    // the queue ran dry in, its steps and the frames it steered.
    struct Counts {
        std::uint64_t captured = 0;
        std::uint64_t holes = 0;
        std::uint64_t refused = 0;
        std::uint64_t played = 0;
        std::uint64_t dry = 0;
        std::uint64_t steps = 0;
        std::uint64_t slips = 0;
    };
    // Read once neither side runs any more.
    [[nodiscard]] Counts counts() const;

private:
    struct Aim {
        std::int64_t lag; // frames between the player's cycle and the next frame it reads
        std::int64_t target; // the lag it keeps to
    };

    [[nodiscard]] Aim aim(std::uint64_t position, std::uint32_t clock, std::uint32_t frames,
        std::uint64_t read, std::uint64_t written) const;
    // The player's first cycle after silence: the lag set at its target, the voice faded in.
    void start(std::uint64_t position, std::uint32_t clock, float* left, float* right,
        std::uint32_t frames, std::uint64_t written);
    // A cycle while playing.
    void playOn(std::uint64_t position, std::uint32_t clock, float* left, float* right,
        std::uint32_t frames, std::uint64_t written);
    // Steps: drops `frames` piled up; repeats the last `frames` played (returned: filled).
    void stepBack(std::uint64_t read, std::uint64_t written, std::uint64_t frames);
    std::uint32_t stepForward(
        std::uint64_t read, std::uint64_t written, float* left, float* right, std::uint32_t frames);
    // Where the player would have gone on from `read`, into m_fadeLeft/m_fadeRight.
    void peek(std::uint64_t read, std::uint64_t written);
    // Fills `frames` from the queue at m_read, with `slips` frames steered (dropped when
    // `drop`, else added); returns how many it filled before the queue ran out.
    std::uint32_t readQueue(float* left, float* right, std::uint32_t frames, std::uint64_t written,
        std::uint32_t slips, bool drop);
    // Fills [from, frames) from what was played last (one cycle back), or silence once the
    // queue has been dry for kConcealed cycles or nothing since the start stands in.
    void conceal(float* left, float* right, std::uint32_t from, std::uint32_t frames);
    // The player's own last frames, which a step or a dry queue repeats.
    void remember(const float* left, const float* right, std::uint32_t frames);
    // The frame played `back` frames before the current cycle began.
    void recalled(std::uint32_t back, float& left, float& right) const;
    // Fades the first frames of `left`/`right` in from `oldLeft`/`oldRight`.
    static void fadeIn(const float* oldLeft, const float* oldRight, float* left, float* right,
        std::uint32_t frames);
    // Frames steered this cycle: the lag is off its target by `off` (never more than that).
    std::uint32_t slipsFor(std::uint32_t frames, std::int64_t off);

    const std::int64_t m_leastCushion;

    // The queue: written by capture() alone, read by play() alone.
    std::vector<float> m_left;
    std::vector<float> m_right;
    std::vector<std::uint64_t> m_position; // each frame's cycle, by the capture's clock
    std::vector<std::uint32_t> m_clock;
    std::atomic<std::uint64_t> m_written{0}; // frames ever queued
    std::atomic<std::uint64_t> m_read{0}; // frames ever taken by the player
    std::atomic<std::uint32_t> m_lastCapture{0}; // frames of the capture's last cycle

    // The capture's own.
    std::uint64_t m_capturedEnd = 0; // one past the position of the last cycle captured
    std::uint32_t m_capturedClock = 0;
    std::uint64_t m_captured = 0;
    std::uint64_t m_holes = 0;
    std::uint64_t m_refused = 0;

    // The player's own.
    std::vector<float> m_playedLeft; // the last kLongestCycle frames it played, a ring
    std::vector<float> m_playedRight;
    std::uint32_t m_playedAt = 0; // the ring's next slot
    std::uint32_t m_playedKept = 0; // frames in the ring played since the voice started
    bool m_playing = false;
    bool m_separate = false;
    bool m_wentDry = false; // dry since the cushion was last set
    std::int64_t m_cushion = m_leastCushion;
    std::uint32_t m_dryFrames = 0; // frames filled in since the queue last gave any
    std::uint32_t m_quietCycles = kResumeCycles + 1; // cycles since the voice last played
    std::uint32_t m_slipPhase = 0;
    std::vector<float> m_fadeLeft; // where a step would have gone on
    std::vector<float> m_fadeRight;
    Counts m_counts;
};

} // namespace clapdeck
