// The host's voice between the board's two 内放 nodes on PipeWire: what the capture node took
// from the microphone, each frame kept at the graph's clock position it was captured at, and
// played into clapdeck_mic one cycle later.
//
// The two nodes share no link, so the graph orders them freely within a cycle: the player may
// run before or after the capture of the same cycle. Reading the frames captured in the cycle
// before its own makes the delay one cycle either way, always the same, and a microphone that
// stops delivering costs the player only those frames, never a wait: for a cycle or two the
// last one it gave stands in (as a skip sounds), then silence.
//
// Both nodes normally follow one driver (they are put in one node group), so the player's
// position names the frames it wants. Should the capture run on another clock, positions mean
// nothing across the two: the player then keeps a cushion of the longer cycle and its own
// behind the newest captured frame, and steps back to it when the two clocks have drifted out
// of a window around it. Every step the player takes is faded in over kFadeFrames: no click.
//
// Threads: both sides on one thread (the nodes' context's data thread, which runs the process
// callbacks of all its nodes one at a time). No allocation after construction.
#pragma once

#include <cstdint>
#include <vector>

namespace clapdeck {

class VoiceTimeline {
public:
    // Frames kept: more than two cycles of the longest quantum a graph runs at.
    static constexpr std::uint64_t kCapacity = 32768;
    // Cycles the microphone may miss that are filled in from the last one it gave.
    static constexpr std::uint64_t kConcealed = 2;
    // Frames over which the player fades into a step it takes.
    static constexpr std::uint32_t kFadeFrames = 64;

    VoiceTimeline();

    // Frames `frames` captured in the cycle at `position` of the clock `clock` (left, right).
    void capture(std::uint64_t position, std::uint32_t clock, const float* left, const float* right,
        std::uint32_t frames);
    // Fills `frames` frames for the cycle at `position` of `clock`: the voice of one cycle
    // before, silence where none was captured.
    void play(std::uint64_t position, std::uint32_t clock, float* left, float* right,
        std::uint32_t frames);

    // The player runs on another clock than the capture (its last cycle said so).
    [[nodiscard]] bool separateClocks() const { return m_separate; }

    // What the voice went through, for the log: cycles the capture did not follow on from the
    // one before (a hole: the microphone or the capture missed cycles), and cycles the player
    // did not read on from where it left off (a step).
    struct Counts {
        std::uint64_t captured = 0;
        std::uint64_t holes = 0;
        std::uint64_t played = 0;
        std::uint64_t steps = 0;
    };
    [[nodiscard]] const Counts& counts() const { return m_counts; }

private:
    // Where the player's cycle starts reading: where it left off while that stays within
    // [low, high] frames behind `now`, else `restart`.
    [[nodiscard]] std::uint64_t readStart(
        std::uint64_t now, std::uint64_t low, std::uint64_t high, std::uint64_t restart) const;
    // The position whose frame is played at `at`: itself, or, just past the newest captured
    // frame, the same place of the last captured cycle.
    [[nodiscard]] std::uint64_t concealed(std::uint64_t at, std::uint32_t frames) const;
    // The frame played for `at` (silence where none was kept), in a cycle of `frames`.
    void frameAt(std::uint64_t at, std::uint32_t frames, float& left, float& right) const;
    // Fades the first frames of `left`/`right` in from the frames at `from` on.
    void fadeFrom(std::uint64_t from, std::uint32_t frames, float* left, float* right) const;

    std::vector<float> m_left;
    std::vector<float> m_right;
    bool m_captured = false;
    std::uint32_t m_clock = 0; // the capture's clock
    std::uint64_t m_start = 0; // the oldest frame kept, by position
    std::uint64_t m_end = 0; // one past the newest
    std::uint32_t m_lastCapture = 0; // frames of the capture's last cycle
    bool m_playing = false;
    std::uint64_t m_next = 0; // the position the player reads next
    bool m_separate = false;
    Counts m_counts;
};

} // namespace clapdeck
