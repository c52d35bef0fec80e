/*
 * Storage and the producer's half of the ring: positions count frames and keep growing, and the
 * mask turns them into an index only when the storage is touched.
 */
#include "common/frame_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace clapdeck {

namespace {

float* mapStorage(std::size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return static_cast<float*>(p);
}

} // namespace

// The power of two lets the mask stand in for a modulo: 1000 frames become 1024, mask 1023.
FrameRing::FrameRing(std::size_t capacityFrames)
    : m_capacity(std::bit_ceil(std::max<std::size_t>(capacityFrames, 2))),
      m_mask(m_capacity - 1),
      m_data(mapStorage(m_capacity * kChannels * sizeof(float)))
{
}

FrameRing::~FrameRing()
{
    ::munmap(m_data, m_capacity * kChannels * sizeof(float));
}

std::size_t FrameRing::write(const float* interleaved, std::size_t frames)
{
    const std::size_t w = m_write.load(std::memory_order_relaxed);
    const std::size_t n = std::min(frames, writable());
    const std::size_t start = w & m_mask;
    const std::size_t first = std::min(n, m_capacity - start);
    std::memcpy(&m_data[start * kChannels], interleaved, first * kChannels * sizeof(float));
    // The part that wraps: capacity 8, start 6 and n 5 put 2 frames at the end and 3 here.
    std::memcpy(
        &m_data[0], interleaved + first * kChannels, (n - first) * kChannels * sizeof(float));
    // Stored after both copies, so a consumer that acquires the new position also sees its
    // samples.
    m_write.store(w + n, std::memory_order_release);
    return n;
}

} // namespace clapdeck
