// Keeps a queue of frames at its target length when it is filled at one clock (the speakers'
// sink pulling the board's mix) and emptied at another (a microphone delivering): while the
// queue's average length is off its target, each take removes one frame more or one fewer
// than it hands on, a few frames a second between two clocks.
//
// The length is judged by its average over the frames taken, not by one look: the queue is
// filled in the pieces the speakers' sink asks for and emptied in the microphone's, so it
// swings by a piece either way between two takes.
//
// Threads: the thread that takes from the queue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace clapdeck {

class QueueSteering {
public:
    QueueSteering(int rate, std::size_t targetFrames);

    // A new start: the average is counted afresh, and nothing is steered.
    void reset();
    // Another target length, counted afresh from here.
    void retarget(std::size_t targetFrames);

    // How many frames to take from a queue holding `queued` frames, to hand on `count`:
    // count + 1 (one dropped: the queue has grown), count - 1 (the last one repeated: it has
    // shrunk) or count.
    [[nodiscard]] std::size_t take(std::size_t queued, std::size_t count);

    [[nodiscard]] std::size_t targetFrames() const { return m_target; }

private:
    void judge();

    std::uint64_t m_steerFrom; // off by this much: steered until back at the target
    std::uint64_t m_window; // frames averaged over between two judgements
    std::uint64_t m_steeringWindow; // the same while steering: shorter
    std::size_t m_target;
    std::uint64_t m_sum = 0; // queued * count over the window
    std::uint64_t m_counted = 0; // frames taken in the window
    int m_slip = 0; // -1: the queue is long, +1: short
};

} // namespace clapdeck
