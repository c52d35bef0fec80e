// A single-producer, single-consumer ring of interleaved stereo float frames.
//
// Threads: one producer (the decoder; the creating thread while priming, before the ring is
// shared) and one consumer (the audio callback). Neither side allocates or blocks. The
// storage is allocated once, in the constructor.
#pragma once

#include <atomic>
#include <cstddef>

namespace clapdeck {

class FrameRing {
public:
    static constexpr std::size_t kChannels = 2;

    // capacity is rounded up to a power of two frames. The storage is mapped straight from
    // the system and given back whole when the ring goes, so that thousands of rings made
    // and freed over an evening leave no fragmented heap behind.
    explicit FrameRing(std::size_t capacityFrames);
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    [[nodiscard]] std::size_t capacity() const { return m_capacity; }
    // Empties the ring for reuse. Only while neither side is using it.
    void reset()
    {
        m_write.store(0, std::memory_order_relaxed);
        m_read.store(0, std::memory_order_relaxed);
    }

    // Producer side.
    [[nodiscard]] std::size_t writable() const
    {
        return m_capacity
            - (m_write.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire));
    }
    // Copies up to `frames` frames in; returns how many fitted.
    std::size_t write(const float* interleaved, std::size_t frames);

    // Consumer side.
    [[nodiscard]] std::size_t readable() const
    {
        return m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_relaxed);
    }
    // The frame `offset` frames past the read position (offset < readable()).
    [[nodiscard]] const float* peek(std::size_t offset) const
    {
        const std::size_t index = (m_read.load(std::memory_order_relaxed) + offset) & m_mask;
        return &m_data[index * kChannels];
    }
    // Releases `frames` frames (frames <= readable()) back to the producer.
    void consume(std::size_t frames) { m_read.fetch_add(frames, std::memory_order_release); }

private:
    std::size_t m_capacity;
    std::size_t m_mask;
    float* m_data;
    alignas(64) std::atomic<std::size_t> m_write{0};
    alignas(64) std::atomic<std::size_t> m_read{0};
};

} // namespace clapdeck
