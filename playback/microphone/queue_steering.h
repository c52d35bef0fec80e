// Keeps what is queued on a libpulse playback stream where it settled, when the stream is
// written at one clock (the speakers' sink pulling, or a microphone delivering) and played at
// another (the feed sink's): one frame is dropped or repeated per write while the queue has
// drifted off where it settled, a few frames a second between two clocks.
//
// Threads: the thread that writes the stream, holding the main loop's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include <pulse/stream.h>

namespace clapdeck {

class QueueSteering {
public:
    // `ceilingUs`: the queue is steered down to this when it settles longer (a start that
    // came with a backlog); 0 for none.
    explicit QueueSteering(int rate, std::uint64_t ceilingUs = 0)
        : m_rate(rate), m_ceilingUs(ceilingUs)
    {
    }

    // A new start: the queue settles again before it is steered.
    void reset();

    // Writes `count` stereo float frames to `stream` (`seek` as pa_stream_write takes it), one
    // fewer or one more while the queue is off where it settled.
    void write(pa_stream* stream, const float* frames, std::size_t count, pa_seek_mode_t seek);

private:
    // -1: drop a frame of this write, +1: repeat its last, 0: write it as it is.
    int step(pa_stream* stream, std::size_t count);

    int m_rate;
    std::uint64_t m_ceilingUs;
    std::uint64_t m_written = 0; // frames since the last look at the queue
    std::uint64_t m_settledUs = 0; // where it settled; 0: not yet
    unsigned m_looks = 0;
    int m_slip = 0;
};

} // namespace clapdeck
