#include "decode/mpeg_frames.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace clapdeck::mpeg {

namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16)
        | (std::uint32_t(p[3]) << 24);
}

} // namespace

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

const unsigned char* Window::get(std::uint64_t pos, std::size_t n)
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

bool isId3v1At(Window& w, std::uint64_t pos, std::uint64_t end)
{
    if (pos + 128 != end)
        return false;
    const unsigned char* p = w.get(pos, 3);
    return p != nullptr && std::memcmp(p, "TAG", 3) == 0;
}

namespace {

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

} // namespace

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace clapdeck::mpeg

namespace clapdeck {

std::int64_t findMpegAudioStart(const unsigned char* data, std::size_t size, std::uint64_t fileSize)
{
    mpeg::Window w(data, static_cast<std::size_t>(std::min<std::uint64_t>(size, fileSize)));
    const auto s = mpeg::locateMpegAudio(w, fileSize);
    return s ? static_cast<std::int64_t>(s->start) : -1;
}

} // namespace clapdeck
