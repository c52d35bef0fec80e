#include "mp3_source.h"

#include "frame_ring.h"

#include <mpg123.h>
#include <syn123.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace clapdeck {

namespace {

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
// Larger than any sample a real encoder's output decodes to (overshoot stays well below).
constexpr float kMaxSample = 2.0f;
// Frames at most one MPEG frame decodes to.
constexpr std::size_t kMaxFrameSamples = 1152;
// Silent frames from a decoder started after damage that still count as lost: a new
// decoder cannot rebuild frames whose data began before it (at most 511 bytes back).
constexpr unsigned kMaxSilentAfterRestart = 8;
// The audio after damage fades in over this many frames: a decoder's first frame after
// silence overshoots for a granule or so while its filters fill.
constexpr std::size_t kFadeInFrames = 1152;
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

bool parseFrameHeader(const unsigned char* p, FrameHeader& h)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    const int versionBits = (p[1] >> 3) & 3;
    const int layerBits = (p[1] >> 1) & 3;
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3
        || (p[3] & 3) == 2)
        return false; // reserved values

    static constexpr std::array<std::array<int, 15>, 5> kBitrates{{
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // V1 L1
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}, // V1 L2
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, // V1 L3
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}, // V2 L1
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}, // V2 L2, L3
    }};
    static constexpr std::array<int, 3> kRatesV1{44100, 48000, 32000};

    h.version = versionBits == 3 ? 1 : (versionBits == 2 ? 2 : 25);
    h.layer = 4 - layerBits;
    h.padding = (p[2] >> 1) & 1;
    h.freeFormat = bitrateIndex == 0;
    h.sampleRate = kRatesV1[rateIndex] / (h.version == 1 ? 1 : (h.version == 2 ? 2 : 4));
    h.samples = h.layer == 1 ? 384 : (h.layer == 3 && h.version != 1 ? 576 : 1152);
    h.length = 0;
    if (h.freeFormat)
        return true;
    const int table = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
    const long bitrate = kBitrates[table][bitrateIndex] * 1000L;
    if (h.layer == 1)
        h.length = static_cast<std::size_t>((12 * bitrate / h.sampleRate + h.padding) * 4);
    else if (h.layer == 3 && h.version != 1)
        h.length = static_cast<std::size_t>(72 * bitrate / h.sampleRate + h.padding);
    else
        h.length = static_cast<std::size_t>(144 * bitrate / h.sampleRate + h.padding);
    return h.length > 4;
}

StreamFormat formatOf(const FrameHeader& h)
{
    return {h.version, h.layer, h.sampleRate, h.freeFormat, 0};
}

bool sameStream(const FrameHeader& h, const StreamFormat& f)
{
    return h.version == f.version && h.layer == f.layer && h.sampleRate == f.sampleRate
        && h.freeFormat == f.freeFormat;
}

std::size_t paddingBytes(const FrameHeader& h)
{
    return h.padding == 0 ? 0 : (h.layer == 1 ? 4 : 1);
}

std::size_t frameLength(const FrameHeader& h, const StreamFormat& f)
{
    return h.freeFormat ? f.freeLength + paddingBytes(h) : h.length;
}

// The length of an ID3v2 tag starting at `p` (10 bytes), or 0 when there is none.
std::uint64_t id3v2Size(const unsigned char* p)
{
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80)
        return 0; // not a syncsafe size: not a tag
    const std::uint64_t body = (std::uint64_t(p[6]) << 21) | (std::uint64_t(p[7]) << 14)
        | (std::uint64_t(p[8]) << 7) | std::uint64_t(p[9]);
    return 10 + body + ((p[5] & 0x10) ? 10 : 0);
}

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
        | (std::uint32_t(p[3]) << 24);
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// A file's bytes through a sliding buffer, or bytes already in memory.
class Window {
public:
    explicit Window(int fd) : m_fd(fd) { }
    Window(const unsigned char* memory, std::size_t size) : m_memory(memory), m_memorySize(size) { }

    // The bytes [pos, pos + n), n at most a few frames' worth, or nullptr when they are not
    // all there: past the end, or a read error.
    const unsigned char* get(std::uint64_t pos, std::size_t n)
    {
        if (m_memory != nullptr)
            return pos <= m_memorySize && n <= m_memorySize - pos ? m_memory + pos : nullptr;
        if (pos >= m_bufferPos && pos - m_bufferPos + n <= m_bufferFill)
            return m_buffer.data() + (pos - m_bufferPos);
        if (n > kWindowSize || pos > static_cast<std::uint64_t>(INT64_MAX) - kWindowSize)
            return nullptr;
        m_buffer.resize(kWindowSize);
        m_bufferPos = pos;
        m_bufferFill = 0;
        while (m_bufferFill < kWindowSize) {
            const ssize_t got = ::pread(m_fd, m_buffer.data() + m_bufferFill,
                kWindowSize - m_bufferFill, static_cast<off_t>(pos + m_bufferFill));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                m_readFailed = true;
            if (got <= 0)
                break;
            m_bufferFill += static_cast<std::size_t>(got);
        }
        return n <= m_bufferFill ? m_buffer.data() : nullptr;
    }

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

bool isId3v1At(Window& w, std::uint64_t pos, std::uint64_t end)
{
    if (pos + 128 != end)
        return false;
    const unsigned char* p = w.get(pos, 3);
    return p != nullptr && std::memcmp(p, "TAG", 3) == 0;
}

// Whether frames of format `f` follow each other from `pos` on: three headers, or (with
// `allowShort`) one or two frames that end exactly at the end of the stream.
bool chainFrom(
    Window& w, std::uint64_t pos, std::uint64_t end, const StreamFormat& f, bool allowShort)
{
    std::uint64_t next = pos;
    for (int count = 0; count < 3; ++count) {
        if (count > 0 && (next == end || isId3v1At(w, next, end)))
            return allowShort;
        const unsigned char* p = next + 4 <= end ? w.get(next, 4) : nullptr;
        FrameHeader h;
        if (p == nullptr || !parseFrameHeader(p, h) || !sameStream(h, f))
            return false;
        next += frameLength(h, f);
    }
    return true;
}

// Whether a stream starts at `pos`: with `known`, one of format `format`; without, of any
// format, which is then stored in `format` (for free format, its frame length too).
bool streamStartsAt(Window& w, std::uint64_t pos, std::uint64_t end, StreamFormat& format,
    bool known, bool allowShort)
{
    const unsigned char* p = pos + 4 <= end ? w.get(pos, 4) : nullptr;
    FrameHeader first;
    if (p == nullptr || !parseFrameHeader(p, first) || (known && !sameStream(first, format)))
        return false;
    if (known)
        return chainFrom(w, pos, end, format, allowShort);
    StreamFormat f = formatOf(first);
    if (!first.freeFormat) {
        if (!chainFrom(w, pos, end, f, allowShort))
            return false;
        format = f;
        return true;
    }
    // Free format: only where the next frame starts tells the length. Try each header of
    // the same stream within reach, as a decoder does.
    const std::uint64_t last = std::min(end, pos + kMaxFrameLength);
    for (std::uint64_t q = pos + kMinFreeFrameLength; q + 4 <= last; ++q) {
        const unsigned char* n = w.get(q, 4);
        FrameHeader h;
        if (n == nullptr || n[0] != 0xFF || !parseFrameHeader(n, h) || !sameStream(h, f))
            continue;
        f.freeLength = static_cast<std::size_t>(q - pos) - paddingBytes(first);
        if (chainFrom(w, pos, end, f, false)) {
            format = f;
            return true;
        }
    }
    return false;
}

// The first position in [from, to) where a stream starts (see streamStartsAt), or nothing.
std::optional<std::uint64_t> findStream(Window& w, std::uint64_t from, std::uint64_t to,
    std::uint64_t end, StreamFormat& format, bool known, std::uint64_t shortChainsBefore)
{
    for (std::uint64_t pos = from; pos < to && pos + 4 <= end; ++pos) {
        const unsigned char* p = w.get(pos, 2);
        if (p == nullptr)
            return std::nullopt;
        if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
            continue;
        if (streamStartsAt(w, pos, end, format, known, pos < shortChainsBefore))
            return pos;
    }
    return std::nullopt;
}

// Past any ID3v2 tags at `pos` (one may follow another).
std::uint64_t skipId3v2Tags(Window& w, std::uint64_t pos, std::uint64_t end)
{
    for (int tags = 0; tags < 64 && pos + 10 <= end; ++tags) {
        const unsigned char* p = w.get(pos, 10);
        const std::uint64_t size = p == nullptr ? 0 : id3v2Size(p);
        if (size == 0)
            break;
        pos = size >= end - pos ? end : pos + size;
    }
    return pos;
}

// A tag that follows the audio at the end of a file.
bool isEndTagAt(Window& w, std::uint64_t pos, std::uint64_t end)
{
    if (isId3v1At(w, pos, end))
        return true;
    const unsigned char* p = pos + 8 <= end ? w.get(pos, 8) : nullptr;
    return p != nullptr
        && (std::memcmp(p, "APETAGEX", 8) == 0 || std::memcmp(p, "LYRICSBE", 8) == 0);
}

// The data chunk of a RIFF/WAVE file whose format tag says MPEG audio (0x0050 for layers I
// and II, 0x0055 for layer III), bounded by the chunk's size and the file's.
bool findRiffMpegData(Window& w, std::uint64_t fileSize, std::uint64_t& start, std::uint64_t& end)
{
    const unsigned char* p = w.get(0, 12);
    if (p == nullptr || std::memcmp(p + 8, "WAVE", 4) != 0)
        return false;
    int formatTag = -1;
    bool haveData = false;
    std::uint64_t pos = 12;
    for (int chunks = 0; chunks < 64 && pos + 8 <= fileSize && !(haveData && formatTag >= 0);
         ++chunks) {
        const unsigned char* c = w.get(pos, 8);
        if (c == nullptr)
            break;
        const std::uint64_t size = le32(c + 4);
        const std::uint64_t body = pos + 8;
        if (std::memcmp(c, "fmt ", 4) == 0 && size >= 2) {
            const unsigned char* f = w.get(body, 2);
            if (f != nullptr)
                formatTag = f[0] | (f[1] << 8);
        } else if (std::memcmp(c, "data", 4) == 0 && !haveData) {
            start = body;
            end = body + std::min(size, fileSize - body);
            haveData = true;
        }
        pos = body + size + (size & 1);
    }
    return haveData && (formatTag == 0x0055 || formatTag == 0x0050) && start < end;
}

struct StreamExtent {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    StreamFormat format;
};

std::optional<StreamExtent> locateMpegAudio(Window& w, std::uint64_t fileSize)
{
    StreamExtent s;
    s.end = fileSize;
    const unsigned char* head = w.get(0, 4);
    if (head != nullptr && std::memcmp(head, "RIFF", 4) == 0
        && !findRiffMpegData(w, fileSize, s.start, s.end))
        return std::nullopt; // a WAV (or AVI...) of anything but MPEG audio
    s.start = skipId3v2Tags(w, s.start, s.end);
    // Other kinds of audio file (after tags too): what they hold could look like a chain of
    // frame headers somewhere.
    static constexpr const char* kForeignMagic[] = {"RIFF", "OggS", "fLaC", "FORM", "caff"};
    if (const unsigned char* p = s.start + 4 <= s.end ? w.get(s.start, 4) : nullptr) {
        for (const char* magic : kForeignMagic)
            if (std::memcmp(p, magic, 4) == 0)
                return std::nullopt;
    }
    const auto at = findStream(w, s.start, std::min(s.end, s.start + kSearchSpan), s.end, s.format,
        false, s.start + kShortChainSpan);
    if (!at)
        return std::nullopt;
    s.start = *at;
    return s;
}

} // namespace

std::int64_t findMpegAudioStart(const unsigned char* data, std::size_t size, std::uint64_t fileSize)
{
    Window w(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, fileSize)));
    const auto s = locateMpegAudio(w, fileSize);
    return s ? static_cast<std::int64_t>(s->start) : -1;
}

const char* toString(OpenFailure failure)
{
    switch (failure) {
    case OpenFailure::None:
        return "opened";
    case OpenFailure::Missing:
        return "missing";
    case OpenFailure::NotRegularFile:
        return "not a regular file";
    case OpenFailure::Unreadable:
        return "unreadable";
    case OpenFailure::NotMpegAudio:
        return "not MPEG audio";
    }
    return "?";
}

struct Mp3Source::Input {
    explicit Input(int f) : fd(f), window(f) { }
    ~Input()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    int fd;
    Window window;
    StreamFormat format;
    std::uint64_t end = 0; // where the stream ends: the file's end or its RIFF data chunk's
    std::uint64_t next = 0; // the next frame to hand the decoder; its header has been read
    std::uint64_t lastFed = 0; // the frame handed over last
    std::size_t lastFedLength = 0;
    std::size_t lastFedSamples = 0;
    std::optional<std::uint64_t> restartAt; // a new decoder goes on from here
    bool done = false; // every frame has been handed to the decoder
};

Mp3Source::Mp3Source() = default;

std::unique_ptr<Mp3Source> Mp3Source::open(const char* path, int outputRate, OpenFailure* failure)
{
    OpenFailure ignored = OpenFailure::None;
    OpenFailure& why = failure != nullptr ? *failure : ignored;
    why = OpenFailure::None;
    if (path == nullptr || *path == '\0') {
        why = OpenFailure::Missing;
        return nullptr;
    }
    // Non-blocking, so that a FIFO or device node cannot hang the caller.
    Fd file{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) {
        why = errno == ENOENT || errno == ENOTDIR ? OpenFailure::Missing : OpenFailure::Unreadable;
        return nullptr;
    }
    struct stat st { };
    if (::fstat(file.fd, &st) != 0) {
        why = OpenFailure::Unreadable;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = OpenFailure::NotRegularFile;
        return nullptr;
    }
    const int flags = ::fcntl(file.fd, F_GETFL);
    ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

    std::unique_ptr<Mp3Source> self(new Mp3Source);
    self->m_input = std::make_unique<Input>(file.release());
    Input& in = *self->m_input;
    const auto extent = locateMpegAudio(in.window, static_cast<std::uint64_t>(st.st_size));
    if (!extent) {
        why = in.window.readFailed() ? OpenFailure::Unreadable : OpenFailure::NotMpegAudio;
        return nullptr;
    }
    in.format = extent->format;
    in.end = extent->end;
    in.next = extent->start;
    self->m_inputRate = extent->format.sampleRate;
    self->m_outputRate = outputRate;
    // Anything that stops the decoder from starting means this stream cannot be played.
    why = OpenFailure::NotMpegAudio;
    if (outputRate <= 0 || !self->startDecoder())
        return nullptr;
    if (self->m_inputRate != outputRate) {
        // libsyn123 resamples as it is fed, with no look-ahead to flush at the end, so a
        // stream converted in pieces has exactly the length and tail of the whole.
        self->m_converter = syn123_new(outputRate, 2, MPG123_ENC_FLOAT_32, 0, nullptr);
        if (self->m_converter == nullptr
            || syn123_setup_resample(self->m_converter, self->m_inputRate, outputRate, 2, 0, 0)
                != SYN123_OK
            || syn123_resample_maxincount(self->m_inputRate, outputRate) < kMaxFrameSamples)
            return nullptr;
    }
    self->m_pending.reserve(kMaxFrameSamples * 2 * 4);
    why = OpenFailure::None;
    return self;
}

Mp3Source::~Mp3Source()
{
    if (m_converter != nullptr)
        syn123_del(m_converter);
    if (m_decoder != nullptr)
        mpg123_delete(m_decoder);
}

// A new decoder, fed from m_input->next on: after damage it starts with an empty bit
// reservoir, so nothing from before the restart reaches its output.
bool Mp3Source::startDecoder()
{
    if (m_decoder != nullptr) {
        mpg123_delete(m_decoder);
        m_decoder = nullptr;
    }
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (mh == nullptr)
        return false;
    m_decoder = mh;
    // It only ever sees whole frames whose next header we have read, so it has nothing to
    // resync over: junk never reaches it.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_NO_RESYNC, 0.0);
    mpg123_format_none(mh);
    return mpg123_format(mh, m_inputRate, MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK
        && mpg123_open_feed(mh) == MPG123_OK;
}

// Hands the decoder the next frame once the header after it is there. Where it is not, the
// frame is dropped (damage most likely began inside it) and the next chain of frames found,
// for a new decoder to go on from.
bool Mp3Source::feedFrame()
{
    Input& in = *m_input;
    if (in.restartAt) {
        in.next = *in.restartAt;
        in.restartAt.reset();
        if (!startDecoder())
            return false;
    }
    if (in.done)
        return false;
    const std::uint64_t pos = in.next;
    const unsigned char* p = pos + 4 <= in.end ? in.window.get(pos, 4) : nullptr;
    FrameHeader h;
    if (p == nullptr || !parseFrameHeader(p, h) || !sameStream(h, in.format)) {
        in.done = true;
        return false;
    }
    const std::size_t length = frameLength(h, in.format);
    const std::size_t samples = h.samples;
    const std::uint64_t after = pos + length;
    if (after > in.end) {
        in.done = true; // a frame cut off by the end of the file
        return false;
    }
    bool whole = true;
    if (after + 4 > in.end || isEndTagAt(in.window, after, in.end)) {
        in.done = true; // the last frame, or the last before a tag at the end of the file
    } else if (FrameHeader n; in.window.get(after, 4) != nullptr
               && parseFrameHeader(in.window.get(after, 4), n) && sameStream(n, in.format)) {
        in.next = after;
    } else if (const std::uint64_t tagEnd = skipId3v2Tags(in.window, after, in.end);
               tagEnd != after) {
        // A tag between two streams (files joined together): the next one gets a decoder
        // of its own, which reads its gapless information.
        in.restartAt = findStream(in.window, tagEnd, std::min(in.end, tagEnd + kResyncSpan), in.end,
            in.format, true, in.end);
        in.done = !in.restartAt;
    } else {
        in.restartAt = findStream(in.window, pos + 1, std::min(in.end, after + kResyncSpan), in.end,
            in.format, true, in.end);
        if (!in.restartAt) {
            in.done = true; // bytes after the audio that are not audio
        } else {
            whole = false;
            const std::uint64_t skipped = *in.restartAt - pos;
            // Frames lost: the one dropped here and about as many as the skipped bytes held.
            const std::uint64_t frames
                = std::max<std::uint64_t>(1, (skipped + length / 2) / length);
            noteDamage(pos, skipped, frames * samples);
        }
    }
    if (whole) {
        const unsigned char* frame = in.window.get(pos, length);
        if (frame == nullptr || mpg123_feed(m_decoder, frame, length) != MPG123_OK) {
            in.done = true;
            return false;
        }
        in.lastFed = pos;
        in.lastFedLength = length;
        in.lastFedSamples = samples;
    }
    return true;
}

bool Mp3Source::decodeMore()
{
    while (true) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        std::size_t bytes = 0;
        const int result = mpg123_decode_frame(m_decoder, &num, &audio, &bytes);
        if (result == MPG123_OK) {
            // Frames that gapless decoding cuts away entirely come with no bytes.
            const std::size_t frames = std::min(bytes / (2 * sizeof(float)), kMaxFrameSamples);
            if (frames > 0 && take(reinterpret_cast<float*>(audio), frames))
                return true;
        } else if (result == MPG123_NEED_MORE) {
            if (!feedFrame())
                break;
        } else if (result == MPG123_DONE) {
            break;
        } else if (result != MPG123_NEW_FORMAT) {
            // The decoder refused the frame it was given: a new one goes on from the next.
            Input& in = *m_input;
            noteDamage(in.lastFed, in.lastFedLength, in.lastFedSamples);
            in.restartAt = in.next;
            if (!feedFrame())
                break;
        }
        // A new format can only be the one fixed at the start: the file's rate, stereo.
    }
    reportDamage();
    return false;
}

// Judges one decoded frame and passes it on. A frame with values no encoder makes is
// dropped, and a new decoder goes on after it, so that what it left in the synthesis filters
// cannot ring on into the next frames.
bool Mp3Source::take(float* samples, std::size_t frames)
{
    bool silent = true;
    for (std::size_t i = 0; i < frames * 2; ++i) {
        if (!(std::fabs(samples[i]) <= kMaxSample)) {
            Input& in = *m_input;
            noteDamage(in.lastFed, in.lastFedLength, frames);
            in.restartAt = in.next;
            return false;
        }
        silent = silent && samples[i] == 0.0f;
    }
    if (m_damage) {
        // The decoder started after damage: its first frames, whose data began before it,
        // come out silent. They are lost too; the first audible one ends the damage.
        if (silent && m_silentAfterRestart < kMaxSilentAfterRestart) {
            ++m_silentAfterRestart;
            m_damage->framesLost += frames;
        } else {
            reportDamage();
            m_fadeIn = kFadeInFrames;
        }
    }
    if (m_fadeIn > 0 && !silent) {
        for (std::size_t i = 0; i < frames && m_fadeIn > 0; ++i, --m_fadeIn) {
            const float gain = static_cast<float>(kFadeInFrames - m_fadeIn) / kFadeInFrames;
            samples[2 * i] *= gain;
            samples[2 * i + 1] *= gain;
        }
    }
    if (m_converter == nullptr) {
        m_pending.insert(m_pending.end(), samples, samples + frames * 2);
    } else {
        const std::size_t old = m_pending.size();
        m_pending.resize(old + syn123_resample_count(m_inputRate, m_outputRate, frames) * 2);
        const std::size_t made
            = syn123_resample(m_converter, m_pending.data() + old, samples, frames);
        m_pending.resize(old + made * 2);
    }
    return true;
}

// Damage found at `offset`: joins the stretch being skipped, if one is open.
void Mp3Source::noteDamage(std::uint64_t offset, std::uint64_t bytes, std::uint64_t framesLost)
{
    if (m_damage) {
        const std::uint64_t endsAt = std::max(m_damage->offset + m_damage->bytes, offset + bytes);
        m_damage->bytes = endsAt - m_damage->offset;
        m_damage->framesLost += framesLost;
    } else {
        m_damage = SkippedDamage{offset, bytes, framesLost};
    }
    m_silentAfterRestart = 0;
    m_fadeIn = 0;
}

void Mp3Source::reportDamage()
{
    if (!m_damage)
        return;
    const SkippedDamage damage = *m_damage;
    m_damage.reset();
    ++m_damageTotals.stretches;
    m_damageTotals.framesLost += damage.framesLost;
    if (m_damageListener)
        m_damageListener(damage);
}

bool Mp3Source::fill(FrameRing& ring, std::size_t targetFrames)
{
    std::size_t delivered = 0;
    while (delivered < targetFrames) {
        const std::size_t pendingFrames = m_pending.size() / 2 - m_pendingPos;
        if (pendingFrames > 0) {
            const std::size_t n = ring.write(m_pending.data() + m_pendingPos * 2, pendingFrames);
            m_pendingPos += n;
            delivered += n;
            if (m_pendingPos * 2 == m_pending.size()) {
                m_pending.clear();
                m_pendingPos = 0;
            }
            if (n < pendingFrames)
                return false; // the ring is full
            continue;
        }
        if (m_decoderDone)
            return true;
        if (!decodeMore())
            m_decoderDone = true;
    }
    return m_decoderDone && m_pending.empty();
}

} // namespace clapdeck
