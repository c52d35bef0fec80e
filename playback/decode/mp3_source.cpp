#include "decode/mp3_source.h"

#include "common/frame_ring.h"
#include "decode/mpeg_frames.h"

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

using namespace mpeg;

namespace {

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
    if (pos + length > in.end) {
        in.done = true; // a frame cut off by the end of the file
        return false;
    }
    if (!findNextFrame(pos, length, h.samples))
        return true; // dropped: the bytes after it were damaged
    return feed(pos, length, h.samples);
}

bool Mp3Source::findNextFrame(std::uint64_t pos, std::size_t length, std::size_t samples)
{
    Input& in = *m_input;
    const std::uint64_t after = pos + length;
    if (after + 4 > in.end || isEndTagAt(in.window, after, in.end)) {
        in.done = true; // the last frame, or the last before a tag at the end of the file
        return true;
    }
    if (FrameHeader n; in.window.get(after, 4) != nullptr
        && parseFrameHeader(in.window.get(after, 4), n) && sameStream(n, in.format)) {
        in.next = after;
        return true;
    }
    if (const std::uint64_t tagEnd = skipId3v2Tags(in.window, after, in.end); tagEnd != after) {
        // A tag between two streams (files joined together): the next one gets a decoder
        // of its own, which reads its gapless information.
        in.restartAt = findStream(in.window, tagEnd, std::min(in.end, tagEnd + kResyncSpan), in.end,
            in.format, true, in.end);
        in.done = !in.restartAt;
        return true;
    }
    in.restartAt = findStream(
        in.window, pos + 1, std::min(in.end, after + kResyncSpan), in.end, in.format, true, in.end);
    if (!in.restartAt) {
        in.done = true; // bytes after the audio that are not audio
        return true;
    }
    const std::uint64_t skipped = *in.restartAt - pos;
    // Frames lost: the one dropped here and about as many as the skipped bytes held.
    const std::uint64_t frames = std::max<std::uint64_t>(1, (skipped + length / 2) / length);
    noteDamage(pos, skipped, frames * samples);
    return false;
}

bool Mp3Source::feed(std::uint64_t pos, std::size_t length, std::size_t samples)
{
    Input& in = *m_input;
    const unsigned char* frame = in.window.get(pos, length);
    if (frame == nullptr || mpg123_feed(m_decoder, frame, length) != MPG123_OK) {
        in.done = true;
        return false;
    }
    in.lastFed = pos;
    in.lastFedLength = length;
    in.lastFedSamples = samples;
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
