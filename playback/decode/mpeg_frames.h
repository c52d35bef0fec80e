// Finding MPEG audio frames in a file's bytes, without decoding them: frame headers, the chain
// of three agreeing headers a stream starts with, ID3v2 tags ahead of it, tags behind it, and
// the data chunk of a RIFF/WAVE file that holds MPEG audio. Mp3Source opens and cuts a file
// into frames with these; the fuzz target runs them on whatever bytes it is given.
//
// Threads: any; a Window belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace clapdeck::mpeg {

// How far past its tags a file's first frame may start, and how far past damage the audio
// may resume.
constexpr std::uint64_t kSearchSpan = 1024 * 1024;
constexpr std::uint64_t kResyncSpan = 1024 * 1024;
// A chain of fewer than three frames that ends exactly at the end of the stream (a file of
// one or two frames) is taken only this close to where the audio may start.
constexpr std::uint64_t kShortChainSpan = 4096;
// Frame lengths, header included. No header describes a frame longer than 2881 bytes; free
// format frames are bounded as libmpg123 bounds them.
constexpr std::size_t kMaxFrameLength = 3456;
constexpr std::size_t kMinFreeFrameLength = 24;
// The sliding window over the file: a few frames' look-ahead at every position.
constexpr std::size_t kWindowSize = 32 * 1024;

struct FrameHeader {
    int version = 0; // 1, 2, or 25 for MPEG 2.5
    int layer = 0; // 1..3
    int sampleRate = 0;
    int padding = 0;
    bool freeFormat = false;
    std::size_t length = 0; // bytes, header included; 0 for free format
    std::size_t samples = 0; // frames of audio it decodes to
};

// The fields every frame header of one stream shares.
struct StreamFormat {
    int version = 0;
    int layer = 0;
    int sampleRate = 0;
    bool freeFormat = false;
    std::size_t freeLength = 0; // free format: frame length without padding
};

// The fields of one frame header; false when `p` (4 bytes) is none.
bool parseFrameHeader(const unsigned char* p, FrameHeader& h);
StreamFormat formatOf(const FrameHeader& h);
bool sameStream(const FrameHeader& h, const StreamFormat& f);
std::size_t paddingBytes(const FrameHeader& h);
std::size_t frameLength(const FrameHeader& h, const StreamFormat& f);
// The length of an ID3v2 tag starting at `p` (10 bytes), or 0 when there is none.
std::uint64_t id3v2Size(const unsigned char* p);

// A file's bytes through a sliding buffer, or bytes already in memory.
class Window {
public:
    explicit Window(int fd) : m_fd(fd) { }
    Window(const unsigned char* memory, std::size_t size) : m_memory(memory), m_memorySize(size) { }

    // The bytes [pos, pos + n), n at most a few frames' worth, or nullptr when they are not
    // all there: past the end, or a read error.
    const unsigned char* get(std::uint64_t pos, std::size_t n);

    [[nodiscard]] bool readFailed() const { return m_readFailed; }

private:
    int m_fd = -1;
    const unsigned char* m_memory = nullptr;
    std::size_t m_memorySize = 0;
    std::vector<unsigned char> m_buffer;
    std::uint64_t m_bufferPos = 0;
    std::size_t m_bufferFill = 0;
    bool m_readFailed = false;
};

bool isId3v1At(Window& w, std::uint64_t pos, std::uint64_t end);
// The first position in [from, to) where a stream starts: with `known`, one of format
// `format`; without, of any format, which is then stored in `format`. Before
// `shortChainsBefore` one or two frames that end the stream are enough.
std::optional<std::uint64_t> findStream(Window& w, std::uint64_t from, std::uint64_t to,
    std::uint64_t end, StreamFormat& format, bool known, std::uint64_t shortChainsBefore);
// Past any ID3v2 tags at `pos` (one may follow another).
std::uint64_t skipId3v2Tags(Window& w, std::uint64_t pos, std::uint64_t end);
// A tag that follows the audio at the end of a file.
bool isEndTagAt(Window& w, std::uint64_t pos, std::uint64_t end);

// Where a file's MPEG audio stream is, and its format.
struct StreamExtent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    StreamFormat format;
};
std::optional<StreamExtent> locateMpegAudio(Window& w, std::uint64_t fileSize);

} // namespace clapdeck::mpeg

namespace clapdeck {

// Where the MPEG audio starts in a file, or -1. `data` is the file's first `size` bytes (all
// of it, or its head), `fileSize` the whole file's length. Exposed for tests and fuzzing.
std::int64_t findMpegAudioStart(
    const unsigned char* data, std::size_t size, std::uint64_t fileSize);

} // namespace clapdeck
