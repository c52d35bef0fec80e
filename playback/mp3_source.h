// An MP3 file being decoded: libmpg123 to float stereo, converted to the output rate, and
// handed out into a FrameRing as space allows.
//
// Opening checks the head of the file before libmpg123 sees it: only a file whose audio
// starts (after an ID3v2 tag) with a chain of valid MPEG audio frame headers within the
// first few kilobytes is accepted. That refuses folders, empty and text files, renamed
// WAV/Ogg/FLAC files, random bytes and ID3-only files in microseconds, instead of letting
// the decoder search them (or decode a WAV as noise).
//
// Threads: one thread at a time; the engine primes a source on the creating thread and then
// hands it to its decoder thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct mpg123_handle_struct;
struct syn123_struct;

namespace clapdeck {

class FrameRing;

// Where the MPEG audio starts in a file's head, or -1. `head` is the file's first bytes,
// `fileSize` the whole file's length. Exposed for tests.
std::int64_t findMpegAudioStart(
    const unsigned char* head, std::size_t headSize, std::uint64_t fileSize);

class Mp3Source {
public:
    // Nullptr when the file is missing, unreadable, not a regular file, or not MPEG audio.
    static std::unique_ptr<Mp3Source> open(const char* path, int outputRate);
    ~Mp3Source();
    Mp3Source(const Mp3Source&) = delete;
    Mp3Source& operator=(const Mp3Source&) = delete;

    // Decodes into the ring until it holds at least `targetFrames` more frames, the ring is
    // full, or the audio has ended. Returns true once every frame has been delivered.
    bool fill(FrameRing& ring, std::size_t targetFrames);

    [[nodiscard]] long inputRate() const { return m_inputRate; }

private:
    Mp3Source() = default;
    bool decodeMore(); // false at the end of the audio

    int m_fd = -1;
    std::int64_t m_base = 0; // offset of the first frame; the decoder sees the file from here
    mpg123_handle_struct* m_decoder = nullptr;
    syn123_struct* m_converter = nullptr; // resampler; null when the file is at the output rate
    long m_inputRate = 0;
    int m_outputRate = 0;
    bool m_decoderDone = false;
    std::vector<float> m_decoded; // one read's worth of decoder output
    std::vector<float> m_pending; // frames ready for the ring
    std::size_t m_pendingPos = 0; // in frames

    friend struct Mp3SourceIo;
};

} // namespace clapdeck
