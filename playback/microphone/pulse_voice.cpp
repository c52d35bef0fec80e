/*
 * Records one named source and passes each fragment straight to the owner from the stream's read
 * callback, with no buffer in between. The constructor connects at once; after that the state
 * callback reports the end of the stream through lose(), at most once.
 */
#include "microphone/pulse_voice.h"

#include "common/pulse_stream.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <utility>

namespace clapdeck {

namespace {

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// The microphone is delivered in pieces this long, each written into clapdeck_mic at once.
constexpr int kPieceMs = 4;
constexpr const char* kStreamName = "内放: microphone";

} // namespace

PulseVoice::PulseVoice(pa_context* context, int rate, std::string source, Owner owner)
    : m_context(context), m_source(std::move(source)), m_owner(owner)
{
    connect(rate);
}

PulseVoice::~PulseVoice()
{
    if (m_capture == nullptr)
        return;
    // Disconnecting changes the stream's state, so the callbacks go first; otherwise onState could
    // report a loss from an object being destroyed.
    pa_stream_set_state_callback(m_capture, nullptr, nullptr);
    pa_stream_set_read_callback(m_capture, nullptr, nullptr);
    pa_stream_disconnect(m_capture);
    pa_stream_unref(m_capture);
}

void PulseVoice::connect(int rate)
{
    m_capture = newStereoStream(m_context, rate, kStreamName);
    // A failure inside connect() only sets m_lost and does not call the owner, so lost() has to be
    // checked after construction.
    if (m_capture == nullptr) {
        m_lost = true;
        return;
    }
    pa_stream_set_state_callback(m_capture, &PulseVoice::onState, this);
    pa_stream_set_read_callback(m_capture, &PulseVoice::onCaptured, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // At 48000 Hz this is 192 frames of 8 bytes, 1536 bytes; at 44100 Hz the division rounds down
    // to 176 frames.
    attr.fragsize = static_cast<std::uint32_t>(rate * kPieceMs / 1000) * kFrameBytes;
    const auto flags
        = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(m_capture, m_source.c_str(), &attr, flags) < 0)
        m_lost = true;
}

void PulseVoice::onState(pa_stream* stream, void* self)
{
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        static_cast<PulseVoice*>(self)->lose();
}

void PulseVoice::lose()
{
    if (m_lost)
        return;
    m_lost = true;
    m_owner.lost(m_owner.owner);
}

void PulseVoice::onCaptured(pa_stream* stream, std::size_t, void* user)
{
    auto* self = static_cast<PulseVoice*>(user);
    while (!self->m_lost && pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // The data is valid only until pa_stream_drop(), so the owner gets it first. A hole has
        // null data but a nonzero length and must be dropped too, or the loop would peek at it
        // again.
        self->m_owner.piece(
            self->m_owner.owner, static_cast<const float*>(data), bytes / kFrameBytes);
        pa_stream_drop(stream);
    }
}

} // namespace clapdeck
