#include "microphone/pulse_voice.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace clapdeck {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// The microphone is delivered in pieces this long; the playback keeps about this much queued
// (steered back to it when it settles longer) and starts with a cushion of silence, so that a
// piece arriving a little late does not leave the sink without the voice.
constexpr int kPieceMs = 4;
constexpr int kQueueMs = 12;
constexpr int kCushionMs = 8;
constexpr std::uint32_t kPrebufFrames = 64;
constexpr const char* kStreamName = "内放: microphone";

std::uint32_t bytesFor(int rate, int ms)
{
    return static_cast<std::uint32_t>(rate * ms / 1000) * kFrameBytes;
}

pa_stream* newStream(pa_context* context, int rate)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(rate), 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, kStreamName);
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    pa_stream* stream = pa_stream_new_with_proplist(context, kStreamName, &spec, &map, props);
    pa_proplist_free(props);
    return stream;
}

} // namespace

PulseVoice::PulseVoice(pa_context* context, int rate, std::string source, const char* feedSink,
    LostHandler onLost, void* owner)
    : m_context(context),
      m_rate(rate),
      m_source(std::move(source)),
      m_onLost(onLost),
      m_owner(owner),
      m_steering(rate, static_cast<std::uint64_t>(kQueueMs) * PA_USEC_PER_MSEC),
      m_silence(bytesFor(rate, kCushionMs) / sizeof(float), 0.0f)
{
    connectPlayback(feedSink);
    if (!m_lost)
        connectCapture();
}

PulseVoice::~PulseVoice()
{
    for (pa_stream* stream : {m_capture, m_playback}) {
        if (stream == nullptr)
            continue;
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
}

void PulseVoice::connectPlayback(const char* feedSink)
{
    m_playback = newStream(m_context, m_rate);
    if (m_playback == nullptr) {
        m_lost = true;
        return;
    }
    pa_stream_set_state_callback(m_playback, &PulseVoice::onPlaybackState, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytesFor(m_rate, kQueueMs);
    attr.prebuf = kPrebufFrames * kFrameBytes;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY
        | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(m_playback, feedSink, &attr, flags, nullptr, nullptr) < 0)
        m_lost = true;
}

void PulseVoice::connectCapture()
{
    m_capture = newStream(m_context, m_rate);
    if (m_capture == nullptr) {
        m_lost = true;
        return;
    }
    pa_stream_set_state_callback(m_capture, &PulseVoice::onCaptureState, this);
    pa_stream_set_read_callback(m_capture, &PulseVoice::onCaptured, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = bytesFor(m_rate, kPieceMs);
    const auto flags
        = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_capture, m_source.c_str(), &attr, flags) < 0)
        m_lost = true;
}

void PulseVoice::onCaptureState(pa_stream* stream, void* self)
{
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        static_cast<PulseVoice*>(self)->lose();
}

void PulseVoice::onPlaybackState(pa_stream* stream, void* self)
{
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        static_cast<PulseVoice*>(self)->lose();
}

void PulseVoice::lose()
{
    if (m_lost)
        return;
    m_lost = true;
    m_onLost(m_owner);
}

void PulseVoice::onCaptured(pa_stream* stream, std::size_t, void* user)
{
    auto* self = static_cast<PulseVoice*>(user);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        self->pass(data, bytes);
        pa_stream_drop(stream);
    }
}

// One piece of the microphone into the feed sink, as it came; a hole in the recording (the
// server dropped data) is written as silence of its length. A queue that would grow past twice
// its length (a backlog delivered at once, the loop's thread held up) loses the
// oldest frames of the piece instead, so the voice is never later than that.
void PulseVoice::pass(const void* data, std::size_t bytes)
{
    if (m_lost || pa_stream_get_state(m_playback) != PA_STREAM_READY)
        return;
    if (!m_primed) {
        m_primed = true;
        pa_stream_write(m_playback, m_silence.data(), m_silence.size() * sizeof(float), nullptr, 0,
            PA_SEEK_RELATIVE);
    }
    const std::size_t count = bytes / kFrameBytes;
    const std::size_t room
        = (pa_stream_writable_size(m_playback) + bytesFor(m_rate, kQueueMs)) / kFrameBytes;
    const std::size_t skip = count > room ? count - room : 0;
    if (data != nullptr) {
        m_steering.write(
            m_playback, static_cast<const float*>(data) + 2 * skip, count - skip, PA_SEEK_RELATIVE);
        return;
    }
    for (std::size_t done = skip; done < count;) {
        const std::size_t n = std::min(count - done, m_silence.size() / 2);
        m_steering.write(m_playback, m_silence.data(), n, PA_SEEK_RELATIVE);
        done += n;
    }
}

} // namespace clapdeck
