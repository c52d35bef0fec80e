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

// How far past the ID3v2 tag the first frame may start, and how much of the head is read.
constexpr std::size_t kSearchSpan = 24 * 1024;
constexpr std::size_t kHeadSize = kSearchSpan + 8 * 1024;
// Larger than any sample a real encoder's output decodes to (overshoot stays well below).
constexpr float kMaxSample = 4.0f;
// Frames handed to the decoder per read: two MPEG-1 layer III frames.
constexpr std::size_t kReadFrames = 2304;

struct FrameHeader {
    int version = 0; // 1, 2, or 25 for MPEG 2.5
    int layer = 0; // 1..3
    int sampleRate = 0;
    std::size_t length = 0; // bytes, header included
};

bool parseFrameHeader(const unsigned char* p, FrameHeader& h)
{
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    const int versionBits = (p[1] >> 3) & 3;
    const int layerBits = (p[1] >> 1) & 3;
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    const int padding = (p[2] >> 1) & 1;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15
        || rateIndex == 3 || (p[3] & 3) == 2)
        return false; // reserved values; free-format streams are not taken either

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
    const int table = h.version == 1 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
    const long bitrate = kBitrates[table][bitrateIndex] * 1000L;
    h.sampleRate = kRatesV1[rateIndex] / (h.version == 1 ? 1 : (h.version == 2 ? 2 : 4));
    if (h.layer == 1)
        h.length = static_cast<std::size_t>((12 * bitrate / h.sampleRate + padding) * 4);
    else if (h.layer == 3 && h.version != 1)
        h.length = static_cast<std::size_t>(72 * bitrate / h.sampleRate + padding);
    else
        h.length = static_cast<std::size_t>(144 * bitrate / h.sampleRate + padding);
    return h.length > 4;
}

std::size_t id3v2Size(const unsigned char* head, std::size_t size)
{
    if (size < 10 || std::memcmp(head, "ID3", 3) != 0)
        return 0;
    if ((head[6] | head[7] | head[8] | head[9]) & 0x80)
        return 0; // not a syncsafe size: not a tag
    const std::size_t body = (std::size_t(head[6]) << 21) | (std::size_t(head[7]) << 14)
        | (std::size_t(head[8]) << 7) | std::size_t(head[9]);
    return 10 + body + ((head[5] & 0x10) ? 10 : 0);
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

} // namespace

std::int64_t findMpegAudioStart(
    const unsigned char* head, std::size_t headSize, std::uint64_t fileSize)
{
    static constexpr const char* kForeignMagic[] = {"RIFF", "OggS", "fLaC", "FORM", "caff"};
    for (const char* magic : kForeignMagic)
        if (headSize >= 4 && std::memcmp(head, magic, 4) == 0)
            return -1;

    // A tag longer than the head is skipped by offset alone; the caller reads the head from
    // there. Here the head starts at the file's start.
    const std::size_t start = id3v2Size(head, headSize);
    const std::size_t searchEnd = std::min(headSize, start + kSearchSpan);
    // Where the audio may end: the file's end, or an ID3v1 tag before it.
    const std::uint64_t audioEnd = fileSize;
    const std::uint64_t audioEndBeforeTag = fileSize >= 128 ? fileSize - 128 : fileSize;

    for (std::size_t pos = start; pos + 4 <= searchEnd; ++pos) {
        FrameHeader first;
        if (!parseFrameHeader(head + pos, first))
            continue;
        // Accept a chain of three headers that agree, or frames that end exactly at the
        // file's end (a file of one or two frames).
        std::size_t next = pos + first.length;
        int chained = 1;
        bool ok = false;
        while (true) {
            if (next == audioEnd || next == audioEndBeforeTag) {
                ok = true;
                break;
            }
            if (next + 4 > headSize)
                break;
            FrameHeader h;
            if (!parseFrameHeader(head + next, h) || h.version != first.version
                || h.layer != first.layer || h.sampleRate != first.sampleRate)
                break;
            if (++chained == 3) {
                ok = true;
                break;
            }
            next += h.length;
        }
        if (ok)
            return static_cast<std::int64_t>(pos);
    }
    return -1;
}

// I/O for the decoder: the file as seen from the first frame on.
struct Mp3SourceIo {
    static mpg123_ssize_t read(void* handle, void* buffer, size_t bytes)
    {
        auto* self = static_cast<Mp3Source*>(handle);
        ssize_t n;
        do {
            n = ::read(self->m_fd, buffer, bytes);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    static off_t seek(void* handle, off_t offset, int whence)
    {
        auto* self = static_cast<Mp3Source*>(handle);
        if (whence == SEEK_SET)
            offset += self->m_base;
        const off_t at = ::lseek(self->m_fd, offset, whence);
        return at < 0 ? at : at - self->m_base;
    }
};

std::unique_ptr<Mp3Source> Mp3Source::open(const char* path, int outputRate)
{
    if (path == nullptr || outputRate <= 0)
        return nullptr;
    // Non-blocking, so that a FIFO or device node cannot hang the caller.
    Fd file{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return nullptr;
    struct stat st { };
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    const int flags = ::fcntl(file.fd, F_GETFL);
    ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    unsigned char head[kHeadSize];
    ssize_t got = ::pread(file.fd, head, sizeof head, 0);
    if (got < 10)
        return nullptr;
    std::int64_t audioStart = -1;
    const std::size_t tag = id3v2Size(head, static_cast<std::size_t>(got));
    if (tag + 4 > static_cast<std::size_t>(got) && tag < fileSize) {
        // A tag longer than the head: look at what follows it.
        got = ::pread(file.fd, head, sizeof head, static_cast<off_t>(tag));
        if (got < 4)
            return nullptr;
        const std::int64_t at
            = findMpegAudioStart(head, static_cast<std::size_t>(got), fileSize - tag);
        if (at >= 0)
            audioStart = at + static_cast<std::int64_t>(tag);
    } else {
        audioStart = findMpegAudioStart(head, static_cast<std::size_t>(got), fileSize);
    }
    if (audioStart < 0)
        return nullptr;

    std::unique_ptr<Mp3Source> self(new Mp3Source);
    self->m_fd = file.release();
    self->m_base = audioStart;
    self->m_outputRate = outputRate;

    int err = MPG123_OK;
    self->m_decoder = mpg123_new(nullptr, &err);
    if (self->m_decoder == nullptr)
        return nullptr;
    mpg123_handle* mh = self->m_decoder;
    // No resync: past damage in the middle of a file the decoder would search the junk for
    // a frame header and decode whatever it took for one, which can come out as a burst of
    // full-scale noise. The effect ends at the damage instead.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_NO_RESYNC, 0.0);
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; i < rateCount; ++i)
        mpg123_format(mh, rates[i], MPG123_STEREO, MPG123_ENC_FLOAT_32); // mono comes as stereo
    if (mpg123_replace_reader_handle(mh, &Mp3SourceIo::read, &Mp3SourceIo::seek, nullptr)
            != MPG123_OK
        || mpg123_open_handle(mh, self.get()) != MPG123_OK)
        return nullptr;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(mh, &self->m_inputRate, &channels, &encoding) != MPG123_OK || channels != 2
        || encoding != MPG123_ENC_FLOAT_32 || self->m_inputRate <= 0)
        return nullptr;
    // Keep this format for the whole file.
    mpg123_format_none(mh);
    mpg123_format(mh, self->m_inputRate, MPG123_STEREO, MPG123_ENC_FLOAT_32);

    if (self->m_inputRate != outputRate) {
        // libsyn123 resamples as it is fed, with no look-ahead to flush at the end, so a
        // stream converted in pieces has exactly the length and tail of the whole.
        self->m_converter = syn123_new(outputRate, 2, MPG123_ENC_FLOAT_32, 0, nullptr);
        if (self->m_converter == nullptr
            || syn123_setup_resample(self->m_converter, self->m_inputRate, outputRate, 2, 0, 0)
                != SYN123_OK
            || syn123_resample_maxincount(self->m_inputRate, outputRate) < kReadFrames)
            return nullptr;
    }
    self->m_decoded.resize(kReadFrames * 2);
    self->m_pending.reserve(kReadFrames * 2 * 4);
    return self;
}

Mp3Source::~Mp3Source()
{
    if (m_converter != nullptr)
        syn123_del(m_converter);
    if (m_decoder != nullptr)
        mpg123_delete(m_decoder); // also closes the stream
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Mp3Source::decodeMore()
{
    std::size_t bytes = 0;
    int result = MPG123_OK;
    // A read may report a format change with no bytes; read again until audio or the end.
    do {
        result = mpg123_read(m_decoder, m_decoded.data(), m_decoded.size() * sizeof(float), &bytes);
    } while (result == MPG123_NEW_FORMAT && bytes == 0);
    std::size_t frames = bytes / (2 * sizeof(float));
    // A frame that decodes to values no encoder makes (far beyond full scale, or not a
    // number) is damage: the audio ends before it.
    for (std::size_t i = 0; i < frames * 2; ++i) {
        if (!(std::fabs(m_decoded[i]) <= kMaxSample)) {
            frames = i / 2;
            result = MPG123_ERR;
            break;
        }
    }
    if (frames > 0) {
        if (m_converter == nullptr) {
            m_pending.insert(m_pending.end(), m_decoded.begin(), m_decoded.begin() + frames * 2);
        } else {
            const std::size_t old = m_pending.size();
            m_pending.resize(old + syn123_resample_count(m_inputRate, m_outputRate, frames) * 2);
            const std::size_t made
                = syn123_resample(m_converter, m_pending.data() + old, m_decoded.data(), frames);
            m_pending.resize(old + made * 2);
        }
    }
    // MPG123_DONE is the end; an error after the first frames ends the audio where it broke.
    if (result != MPG123_OK && result != MPG123_NEW_FORMAT)
        return false;
    return true;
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
