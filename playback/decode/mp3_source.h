// An MP3 file being decoded: libmpg123 to float stereo, converted to the output rate, and
// handed out into a FrameRing as space allows.
//
// Opening checks the file before libmpg123 sees it: only a file whose audio starts with a
// chain of three agreeing MPEG audio frame headers is accepted. The audio may follow any
// number of ID3v2 tags and up to 1 MiB of padding or junk, or be the data chunk of a RIFF/WAVE
// file whose format tag says MPEG (0x0050, 0x0055). That refuses folders, empty and text
// files, renamed WAV/Ogg/FLAC files, random bytes and ID3-only files in microseconds, instead
// of letting the decoder search them (or decode a WAV as noise).
//
// Decoding: we cut the stream into frames ourselves and hand libmpg123 one whole frame at a
// time, each only once the header after it has been read. Where that header is not there
// (damage: a bad download, a broken copy), the frame before it is dropped, the next chain of
// three agreeing headers is looked for, and a new libmpg123 handle goes on from there. A new
// handle has no bit reservoir, so the one or two frames whose data lay before the restart
// come out as silence instead of as noise made from the wrong bytes. A frame that decodes to
// values no encoder makes (not a number, or far beyond full scale) is dropped the same way.
// Undamaged files decode exactly as libmpg123 decodes them on its own, gapless included.
//
// Threads: one thread at a time; the engine primes a source on the creating thread and then
// hands it to its decoder thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct mpg123_handle_struct;
struct syn123_struct;

namespace clapdeck {

class FrameRing;

// Why Mp3Source::open refused a file.
enum class OpenFailure {
    None, // it opened
    Missing, // no such file (or a folder on the way is not one)
    NotRegularFile, // a folder, FIFO, device or socket
    Unreadable, // there, but it cannot be opened or read (permissions, I/O error, link loop)
    NotMpegAudio, // readable, but no MPEG audio stream was found in it
};
const char* toString(OpenFailure failure);

// A stretch of a file that playback skipped because it did not decode.
struct SkippedDamage {
    std::uint64_t offset = 0; // file offset where the skipped bytes start
    std::uint64_t bytes = 0; // bytes not played from there (the frame dropped before the damage
                             // included)
    std::uint64_t framesLost = 0; // frames of audio, at the file's own rate, not heard: dropped
                                  // or silent (an estimate: damage hides how many there were)
};

class Mp3Source {
public:
    // Nullptr when the file is missing, unreadable, not a regular file, or not MPEG audio;
    // `failure`, when given, says which (None on success).
    static std::unique_ptr<Mp3Source> open(
        const char* path, int outputRate, OpenFailure* failure = nullptr);
    ~Mp3Source();
    Mp3Source(const Mp3Source&) = delete;
    Mp3Source& operator=(const Mp3Source&) = delete;

    // Decodes into the ring until it holds at least `targetFrames` more frames, the ring is
    // full, or the audio has ended. Returns true once every frame has been delivered.
    bool fill(FrameRing& ring, std::size_t targetFrames);

    [[nodiscard]] long inputRate() const { return m_inputRate; }

    // Called once per damaged stretch, on the thread that calls fill(), once playback has
    // gone on past it (or ended).
    void setDamageListener(std::function<void(const SkippedDamage&)> listener)
    {
        m_damageListener = std::move(listener);
    }
    struct DamageTotals {
        unsigned stretches = 0;
        std::uint64_t framesLost = 0;
    };
    // Everything reported so far.
    [[nodiscard]] const DamageTotals& damage() const { return m_damageTotals; }

private:
    struct Input; // the file, and where decoding is in it
    Mp3Source();
    bool startDecoder();
    bool decodeMore(); // false at the end of the audio
    bool feedFrame(); // false when nothing is left to decode
    // After the frame at `pos`: where decoding goes on (the next frame, a stream after a tag,
    // past damage, or the end). False when the frame is dropped for damage after it.
    bool findNextFrame(std::uint64_t pos, std::size_t length, std::size_t samples);
    bool feed(std::uint64_t pos, std::size_t length, std::size_t samples); // the frame to mpg123
    bool take(float* samples, std::size_t frames); // false: the frame was dropped
    void noteDamage(std::uint64_t offset, std::uint64_t bytes, std::uint64_t framesLost);
    void reportDamage();

    std::unique_ptr<Input> m_input;
    mpg123_handle_struct* m_decoder = nullptr;
    syn123_struct* m_converter = nullptr; // resampler; null when the file is at the output rate
    long m_inputRate = 0;
    int m_outputRate = 0;
    bool m_decoderDone = false;
    std::vector<float> m_pending; // frames ready for the ring
    std::size_t m_pendingPos = 0; // in frames

    // Damage being skipped: reported once the audio is back (or has ended).
    std::optional<SkippedDamage> m_damage;
    unsigned m_silentAfterRestart = 0; // frames the new decoder could not rebuild, so far
    std::size_t m_fadeIn = 0; // frames of the fade-in after damage still to apply
    std::function<void(const SkippedDamage&)> m_damageListener;
    DamageTotals m_damageTotals;
};

} // namespace clapdeck
