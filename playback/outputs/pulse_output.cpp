#include "outputs/pulse_output.h"

#include "common/engine_log.h"
#include "common/pulse_stream.h"
#include "common/pulse_wait.h"
#include "microphone/pulse_microphone.h"
#include "mix/mixer.h"
#include "mix/voice.h"
#include "outputs/output_settings.h"
#include "outputs/realtime.h"
#include "outputs/thread_loop.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include <sys/eventfd.h>
#include <unistd.h>

namespace clapdeck {

namespace {

// libpulse's threaded main loop, for openOnThreadLoop and closeThreadLoop.
struct LoopApi {
    using Loop = pa_threaded_mainloop;
    static Loop* make(const char* name)
    {
        Loop* loop = pa_threaded_mainloop_new();
        if (loop != nullptr)
            pa_threaded_mainloop_set_name(loop, name);
        return loop;
    }
    static bool start(Loop* loop) { return pa_threaded_mainloop_start(loop) == 0; }
    static void lock(Loop* loop) { pa_threaded_mainloop_lock(loop); }
    static void unlock(Loop* loop) { pa_threaded_mainloop_unlock(loop); }
    static void stop(Loop* loop) { pa_threaded_mainloop_stop(loop); }
    static void destroy(Loop* loop) { pa_threaded_mainloop_free(loop); }
};

constexpr std::size_t kFrameBytes = 2 * sizeof(float);
// The largest piece rendered at once, and the history kept of what was written: both well
// above the longest queue the server keeps for us.
constexpr std::size_t kScratchFrames = 4096;
constexpr std::size_t kHistoryFrames = 8192; // a power of two
constexpr std::size_t kHistoryMask = kHistoryFrames - 1;
// After an underrun the server waits for this much before it plays on: next to nothing.
constexpr std::uint32_t kPrebufFrames = 64;
// The queue a resting stream asks for. A sink that nothing else keeps busy then wakes a few
// times a second instead of hundreds (where it is not suspended outright: desktops suspend an
// idle sink). Not longer: a sink that is not suspended (a null sink, say) notices the stream
// wake only at the end of the period it is sleeping, so this is also what a resting stream's
// first effect may wait when nothing warned of it; a warning (wake()) ahead of the click
// hides it.
constexpr int kRestingQueueMs = 100;

pa_buffer_attr bufferAttr(int safetyFrames)
{
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(safetyFrames) * kFrameBytes;
    attr.prebuf = kPrebufFrames * kFrameBytes;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

} // namespace

PulseOutput::PulseOutput()
    : m_rest(*this, "libpulse stream", "CLAPDECK_PULSE_REST_MS"),
      m_microphoneWanted(microphoneWanted())
{
}

PulseOutput::~PulseOutput()
{
    close();
}

bool PulseOutput::open(Mixer& mixer, int rate)
{
    std::lock_guard control(m_control);
    if (m_loop != nullptr || rate <= 0)
        return false;
    m_mixer = &mixer;
    m_rate = rate;
    m_safetyFrames = rate * kSafetyMs / 1000;
    m_scratch.assign(kScratchFrames * 2, 0.0f);
    m_history.assign(kHistoryFrames * 2, 0.0f);
    m_written = 0;
    const bool ok
        = openOnThreadLoop<LoopApi>(m_loop, "clapdeck-pulse", [this] { return openLocked(); });
    if (!ok)
        m_mixer = nullptr;
    return ok;
}

bool PulseOutput::openLocked()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    // The loop's thread writes every buffer: real-time priority is asked for it first thing,
    // from a thread of its own (the bus may take a second).
    pa_mainloop_api_once(api, &PulseOutput::onLoopRunning, this);
    const bool connected = connect();
    // Started voices come to this thread through an eventfd (see start()).
    if (connected)
        m_handOverFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_handOverFd >= 0)
        m_handOverEvent
            = api->io_new(api, m_handOverFd, PA_IO_EVENT_INPUT, &PulseOutput::onHandOver, this);
    return connected;
}

void PulseOutput::onLoopRunning(pa_mainloop_api*, void* self)
{
    static_cast<PulseOutput*>(self)->m_realtime.ask(
        static_cast<int>(::gettid()), "libpulse's thread");
}

void PulseOutput::onHandOver(
    pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self)
{
    std::uint64_t count = 0;
    if (::read(fd, &count, sizeof count) < 0) {
        // Nothing was signalled after all; the pending voice is looked at anyway.
    }
    static_cast<PulseOutput*>(self)->startPending();
}

void PulseOutput::close()
{
    std::lock_guard control(m_control);
    if (m_loop == nullptr)
        return;
    closeThreadLoop<LoopApi>(m_loop, [this] {
        disconnect();
        closeHandOver();
    }); // the write callback has returned for good
    m_realtime.wait();
    m_mixer = nullptr;
}

bool PulseOutput::healthy()
{
    return !m_broken.load(std::memory_order_acquire);
}

void PulseOutput::tick()
{
    if (m_loop == nullptr || !healthy())
        return;
    m_rest.tick(*m_mixer);
}

void PulseOutput::wake()
{
    if (m_loop != nullptr)
        m_rest.wake();
}

// 内放 is recorded: the stream stays awake, as it paces what clapdeck_mic carries.
void PulseOutput::onRecorded(void* self, bool recorded)
{
    static_cast<PulseOutput*>(self)->m_rest.keepAwake(recorded);
}

void PulseOutput::lockLoop()
{
    pa_threaded_mainloop_lock(m_loop);
}

void PulseOutput::unlockLoop()
{
    pa_threaded_mainloop_unlock(m_loop);
}

bool PulseOutput::restStream(bool resting)
{
    if (m_stream == nullptr || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return false;
    m_lastWriteUs = 0; // what is queued is no longer known: a new voice waits for a request
    // A corked stream still holds the sink to the short period it asked for: while resting it
    // asks for a long one (kRestingQueueMs), so that the sink (and the server) can sleep. Requests
    // are answered in order: awake again, the short queue is back before the stream plays.
    const pa_buffer_attr attr
        = bufferAttr(resting ? m_rate * kRestingQueueMs / 1000 : m_safetyFrames);
    if (!resting) {
        if (pa_operation* op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr))
            pa_operation_unref(op);
    }
    if (pa_operation* op = pa_stream_cork(m_stream, resting ? 1 : 0, nullptr, nullptr))
        pa_operation_unref(op);
    if (resting) {
        if (pa_operation* op = pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr))
            pa_operation_unref(op);
        if (pa_operation* op = pa_stream_flush(m_stream, nullptr, nullptr))
            pa_operation_unref(op);
    }
    return true;
}

bool PulseOutput::reopen()
{
    std::lock_guard control(m_control);
    if (m_loop == nullptr)
        return false;
    pa_threaded_mainloop_lock(m_loop);
    disconnect();
    const bool ok = connect();
    pa_threaded_mainloop_unlock(m_loop);
    return ok;
}

bool PulseOutput::connect()
{
    m_lastWriteUs = 0; // a new stream: nothing queued yet
    m_rest.restart(); // and it plays
    if (!connectContext() || !connectStream()) {
        disconnect();
        return false;
    }
    if (m_microphoneWanted)
        m_microphone = std::make_unique<PulseMicrophone>(m_loop, m_rate,
            static_cast<std::size_t>(m_safetyFrames),
            PulseMicrophone::RecordedChanged{&PulseOutput::onRecorded, this});
    m_broken.store(false, std::memory_order_release);
    return true;
}

bool PulseOutput::connectContext()
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "欢乐音匣");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "clapdeck");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "clapdeck");
    m_context
        = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "欢乐音匣", props);
    pa_proplist_free(props);
    if (m_context == nullptr)
        return false;
    pa_context_set_state_callback(m_context, &PulseOutput::onContextState, this);
    // No autospawn: a desktop without a running server falls back to SDL at once.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    return waitOnPulseLoop(m_loop, m_context, kConnectTimeoutMs, [this] {
        const pa_context_state_t st = pa_context_get_state(m_context);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    }) && pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseOutput::connectStream()
{
    m_stream = newStereoStream(m_context, m_rate, "Sound effects");
    if (m_stream == nullptr)
        return false;
    pa_stream_set_state_callback(m_stream, &PulseOutput::onStreamState, this);
    pa_stream_set_write_callback(m_stream, &PulseOutput::onWrite, this);
    pa_stream_set_underflow_callback(m_stream, &PulseOutput::onUnderflow, this);
    const pa_buffer_attr attr = bufferAttr(m_safetyFrames);
    // No device named: the stream follows the server's default sink.
    if (pa_stream_connect_playback(
            m_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr)
        < 0)
        return false;
    return waitOnPulseLoop(m_loop, m_context, kConnectTimeoutMs, [this] {
        const pa_stream_state_t st = pa_stream_get_state(m_stream);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    }) && pa_stream_get_state(m_stream) == PA_STREAM_READY;
}

void PulseOutput::closeHandOver()
{
    if (m_handOverEvent != nullptr) {
        pa_threaded_mainloop_get_api(m_loop)->io_free(m_handOverEvent);
        m_handOverEvent = nullptr;
    }
    if (m_handOverFd >= 0) {
        ::close(m_handOverFd);
        m_handOverFd = -1;
    }
}

void PulseOutput::disconnect()
{
    m_broken.store(true, std::memory_order_release);
    m_microphone.reset(); // unloads its module first
    m_rest.keepAwake(false);
    if (m_stream != nullptr) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    if (m_context != nullptr) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }
    // A voice still waiting for this thread goes to the mixer as it is: it is heard behind
    // the queue of the next stream, or holds its place while there is none.
    startPending();
}

bool PulseOutput::start(Mixer& mixer, Voice& voice)
{
    wake();
    // A reconnection in progress holds the control lock: nothing to write to anyway.
    std::unique_lock control(m_control, std::try_to_lock);
    if (!control.owns_lock() || m_loop == nullptr || &mixer != m_mixer || !healthy())
        return mixer.attach(&voice);
    // Handed to the main loop's thread, which writes it at the read pointer: the click waits
    // neither for libpulse's lock nor for the render. The mixer has room for it now; should
    // the slot be gone by the time the loop's thread gets there, it is let go there.
    if (m_handOverEvent != nullptr && mixer.hasRoom()) {
        Voice* none = nullptr;
        if (m_pending.compare_exchange_strong(none, &voice, std::memory_order_acq_rel)) {
            const std::uint64_t one = 1;
            if (::write(m_handOverFd, &one, sizeof one) == sizeof one)
                return true;
            // The eventfd cannot fail this way; if it ever did, the voice is taken back and
            // started here, unless the loop's thread has it already.
            Voice* mine = &voice;
            if (!m_pending.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel))
                return true;
        }
    }
    pa_threaded_mainloop_lock(m_loop);
    startPending(); // one handed over before keeps its place in front
    const bool ok = startAtReadPointer(voice);
    pa_threaded_mainloop_unlock(m_loop);
    return ok;
}

void PulseOutput::startPending()
{
    Voice* voice = m_pending.exchange(nullptr, std::memory_order_acq_rel);
    if (voice == nullptr)
        return;
    // Stopped before it reached the mixer, or no room there after all: it is let go here, as
    // the mixer would have let go of it (the engine waits for that).
    if (voice->command.load(std::memory_order_acquire) == VoiceCommand::Stop
        || !startAtReadPointer(*voice)) {
        voice->ended.store(true, std::memory_order_release);
        voice->retired.store(true, std::memory_order_release);
    }
}

bool PulseOutput::startAtReadPointer(Voice& voice)
{
    const std::size_t queued = queuedFrames();
    if (queued == 0)
        return m_mixer->attach(&voice); // the next write is at the read pointer anyway
    if (!m_mixer->attach(&voice))
        return false;
    // The cut-off by a new effect: what was queued fades out from the read pointer, and the
    // voices in it are dropped from the mixer without a ramp of their own. Voices that go
    // on (or are pausing) keep what was queued for them as it was.
    const bool fade = m_mixer->cutStopping(&voice);
    const std::size_t length = std::max<std::size_t>(queued, Mixer::kRampFrames);
    float* out = m_scratch.data();
    std::fill_n(out, length * 2, 0.0f);
    const std::uint64_t from = m_written - queued;
    copyHistory(from, queued, fade, out);
    m_mixer->render(out, static_cast<int>(queued), &voice);
    m_mixer->render(out + 2 * queued, static_cast<int>(length - queued));
    m_written = from;
    append(out, length);
    pa_stream_write(m_stream, out, length * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE_ON_READ);
    if (m_microphone)
        m_microphone->feed(out, length, queued);
    m_queuedAfterWrite = length;
    m_lastWriteUs = pa_rtclock_now();
    return true;
}

std::size_t PulseOutput::queuedFrames() const
{
    if (m_stream == nullptr || pa_stream_get_state(m_stream) != PA_STREAM_READY
        || m_lastWriteUs == 0)
        return 0;
    // The server asks for just enough to fill its target queue, and then plays it at the
    // stream's rate. No round trip: a click never waits for the server.
    const pa_usec_t elapsedUs = pa_rtclock_now() - m_lastWriteUs;
    const auto played
        = static_cast<std::int64_t>(elapsedUs * static_cast<pa_usec_t>(m_rate) / PA_USEC_PER_SEC);
    const std::int64_t estimate = static_cast<std::int64_t>(m_queuedAfterWrite) - played;
    if (estimate <= 0)
        return 0;
    const auto queued = static_cast<std::size_t>(estimate);
    if (queued > kScratchFrames || queued > std::min<std::uint64_t>(m_written, kHistoryFrames))
        return 0;
    return queued;
}

void PulseOutput::copyHistory(std::uint64_t from, std::size_t count, bool fade, float* out) const
{
    constexpr float kGainStep = 1.0f / static_cast<float>(Mixer::kRampFrames);
    float gain = 1.0f;
    for (std::size_t i = 0; i < count; ++i) {
        if (fade) {
            gain = std::max(0.0f, gain - kGainStep);
            if (gain == 0.0f)
                break;
        }
        const float* h = &m_history[((from + i) & kHistoryMask) * 2];
        out[2 * i] = h[0] * gain;
        out[2 * i + 1] = h[1] * gain;
    }
}

void PulseOutput::append(const float* frames, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        float* h = &m_history[((m_written + i) & kHistoryMask) * 2];
        h[0] = frames[2 * i];
        h[1] = frames[2 * i + 1];
    }
    m_written += count;
}

void PulseOutput::fill(std::size_t bytes)
{
    std::size_t frames = bytes / kFrameBytes;
    // The server asked for what tops its queue up to the target length.
    if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(m_stream); attr != nullptr) {
        m_queuedAfterWrite = attr->tlength / kFrameBytes;
        m_lastWriteUs = pa_rtclock_now();
        // The queue grows after underruns: 内放 holds the effects back as long.
        if (m_microphone)
            m_microphone->speakersQueue(m_queuedAfterWrite);
    }
    while (frames > 0) {
        const std::size_t n = std::min(frames, kScratchFrames);
        float* out = m_scratch.data();
        std::fill_n(out, n * 2, 0.0f);
        m_mixer->render(out, static_cast<int>(n));
        append(out, n);
        if (pa_stream_write(m_stream, out, n * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return;
        if (m_microphone)
            m_microphone->feed(out, n, 0);
        frames -= n;
    }
}

void PulseOutput::onWrite(pa_stream*, std::size_t bytes, void* self)
{
    static_cast<PulseOutput*>(self)->fill(bytes);
}

void PulseOutput::onUnderflow(pa_stream* s, void* user)
{
    auto* self = static_cast<PulseOutput*>(user);
    self->m_underruns.fetch_add(1, std::memory_order_relaxed);
    const int most = self->m_rate * kMaxSafetyMs / 1000;
    if (self->m_safetyFrames >= most)
        return;
    self->m_safetyFrames
        = std::min(most, self->m_safetyFrames + self->m_rate * kSafetyStepMs / 1000);
    const pa_buffer_attr attr = bufferAttr(self->m_safetyFrames);
    if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseOutput::onContextState(pa_context* c, void* user)
{
    auto* self = static_cast<PulseOutput*>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)))
        self->m_broken.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

void PulseOutput::onStreamState(pa_stream* s, void* user)
{
    auto* self = static_cast<PulseOutput*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        self->m_broken.store(true, std::memory_order_release);
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

} // namespace clapdeck
