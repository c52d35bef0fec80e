#include "outputs/pipewire_output.h"

#include "common/engine_log.h"
#include "microphone/pipewire_microphone.h"
#include "mix/mixer.h"
#include "outputs/output_settings.h"
#include "outputs/pipewire_format.h"
#include "outputs/realtime.h"
#include "outputs/thread_loop.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sched.h>
#include <unistd.h>

namespace clapdeck {

namespace {

constexpr std::uint32_t kFrameBytes = 2 * sizeof(float);

// libpipewire's thread loop, for openOnThreadLoop and closeThreadLoop.
struct LoopApi {
    using Loop = pw_thread_loop;
    static Loop* make(const char* name) { return pw_thread_loop_new(name, nullptr); }
    static bool start(Loop* loop) { return pw_thread_loop_start(loop) == 0; }
    static void lock(Loop* loop) { pw_thread_loop_lock(loop); }
    static void unlock(Loop* loop) { pw_thread_loop_unlock(loop); }
    static void stop(Loop* loop) { pw_thread_loop_stop(loop); }
    static void destroy(Loop* loop) { pw_thread_loop_destroy(loop); }
};

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace

// The listeners libpipewire calls back, on the loop's thread under its lock; each wakes a
// connection waiting in connectStream().
struct PipeWireOutput::Hooks {
    spa_hook core{};
    spa_hook stream{};
    pw_core_events coreEvents{};
    pw_stream_events streamEvents{};

    Hooks()
    {
        coreEvents.version = PW_VERSION_CORE_EVENTS;
        coreEvents.error = &Hooks::onCoreError;
        streamEvents.version = PW_VERSION_STREAM_EVENTS;
        streamEvents.state_changed = &Hooks::onStreamState;
        streamEvents.param_changed = &Hooks::onParamChanged;
        streamEvents.process = &PipeWireOutput::onProcess;
    }

    // The connection to the daemon is gone (it stopped or restarted).
    static void onCoreError(void* data, std::uint32_t id, int, int res, const char*)
    {
        auto* self = static_cast<PipeWireOutput*>(data);
        if (id == PW_ID_CORE && res == -EPIPE)
            self->m_broken.store(true, std::memory_order_release);
        pw_thread_loop_signal(self->m_loop, false);
    }

    // Connected once the daemon has the stream; broken on an error, or when it is dropped.
    static void onStreamState(void* data, pw_stream_state, pw_stream_state state, const char*)
    {
        auto* self = static_cast<PipeWireOutput*>(data);
        if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
            self->m_connected = true;
        if (state == PW_STREAM_STATE_ERROR
            || (state == PW_STREAM_STATE_UNCONNECTED && self->m_connected))
            self->m_broken.store(true, std::memory_order_release);
        pw_thread_loop_signal(self->m_loop, false);
    }

    // The format PipeWire fixed: its rate is the graph's.
    static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
    {
        if (id != SPA_PARAM_Format || param == nullptr)
            return;
        auto* self = static_cast<PipeWireOutput*>(data);
        spa_audio_info_raw raw{};
        if (spa_format_audio_raw_parse(param, &raw) >= 0)
            self->m_negotiatedRate = static_cast<int>(raw.rate);
        pw_thread_loop_signal(self->m_loop, false);
    }
};

PipeWireOutput::PipeWireOutput()
    : m_hooks(std::make_unique<Hooks>()),
      m_quantum(
          unsignedFromEnvironment("CLAPDECK_PIPEWIRE_QUANTUM", kQuantum, kMinQuantum, kMaxQuantum)),
      m_microphoneWanted(microphoneWanted()),
      m_rest(*this, "PipeWire stream", "CLAPDECK_PIPEWIRE_REST_MS")
{
}

PipeWireOutput::~PipeWireOutput()
{
    close();
}

bool PipeWireOutput::open(Mixer& mixer, int rate)
{
    std::lock_guard control(m_control);
    if (m_loop != nullptr || rate <= 0)
        return false;
    initLibrary();
    m_mixer = &mixer;
    m_rate = rate;
    m_rateChosen = false;
    const bool ok
        = openOnThreadLoop<LoopApi>(m_loop, "clapdeck-pipewire", [this] { return connect(); });
    if (!ok)
        m_mixer = nullptr;
    return ok;
}

void PipeWireOutput::close()
{
    std::lock_guard control(m_control);
    if (m_loop == nullptr)
        return;
    closeThreadLoop<LoopApi>(m_loop, [this] { disconnect(); });
    m_realtime.wait();
    m_mixer = nullptr;
}

bool PipeWireOutput::healthy()
{
    return !m_broken.load(std::memory_order_acquire);
}

void PipeWireOutput::tick()
{
    // process() names its thread once it runs. PipeWire's module-rt makes that thread
    // real-time where it can; where it could not, it is asked for once, on a thread of its own
    // (this one decodes, and the bus may take a second).
    const int dataThread = m_dataThread.load(std::memory_order_acquire);
    if (dataThread != 0 && !m_realtimeAsked) {
        m_realtimeAsked = true;
        m_realtime.ask(dataThread, "PipeWire's data thread");
    }
    if (m_broken.load(std::memory_order_acquire))
        return;
    // The graph runs at the shortest quantum any of its streams asks for, and at the
    // desktop's own where none asks: say what it is when it changes (by more than the frame
    // or two a resampler moves it by).
    const std::uint32_t cycle = m_cycleFrames.load(std::memory_order_relaxed);
    const std::uint32_t logged = m_cycleFramesLogged;
    if (cycle != 0 && (cycle * 8 > logged * 9 || cycle * 9 < logged * 8) && !m_rest.resting()) {
        m_cycleFramesLogged = cycle;
        engineLog(EngineLogLevel::Info, "PipeWire takes %u frames a cycle (%.1f ms)", cycle,
            1000.0 * cycle / static_cast<double>(m_rate));
    }
    m_rest.tick(*m_mixer);
}

bool PipeWireOutput::start(Mixer& mixer, Voice& voice)
{
    if (!mixer.attach(&voice))
        return false;
    wake();
    return true;
}

void PipeWireOutput::wake()
{
    // The engine calls this only between open() and close(), so the loop is there; a
    // reconnection holds the loop's lock only for moments, and its new stream starts awake.
    if (m_loop != nullptr)
        m_rest.wake();
}

void PipeWireOutput::lockLoop()
{
    pw_thread_loop_lock(m_loop);
}

void PipeWireOutput::unlockLoop()
{
    pw_thread_loop_unlock(m_loop);
}

bool PipeWireOutput::restStream(bool resting)
{
    if (m_stream == nullptr)
        return false;
    pw_stream_set_active(m_stream, !resting);
    return true;
}

void PipeWireOutput::onMicrophoneRecorded(bool recorded)
{
    m_rest.keepAwake(recorded);
}

bool PipeWireOutput::reopen()
{
    std::lock_guard control(m_control);
    if (m_loop == nullptr)
        return false;
    pw_thread_loop_lock(m_loop);
    disconnect();
    const bool ok = connect();
    pw_thread_loop_unlock(m_loop);
    return ok;
}

bool PipeWireOutput::connect()
{
    if (!m_rateChosen) {
        // The graph's rate first: a stream that leaves the rate open is given the graph's
        // once the session manager links it to a sink. The stream is then made again at that
        // rate alone: one that leaves it open is renegotiated (under the mixer) when the
        // graph's rate changes, where a fixed one is converted by PipeWire.
        if (!connectStream(0))
            return false;
        m_rateChosen = true;
        if (m_negotiatedRate >= kMinNativeRate && m_negotiatedRate <= kMaxNativeRate)
            m_rate = m_negotiatedRate;
        // Otherwise not linked in time (no sink yet), or a rate the engine is not built for:
        // the rate it asked for.
        disconnect();
    }
    if (!connectStream(m_rate))
        return false;
    if (m_microphoneWanted) {
        // A connection of its own: the registry and the defaults it follows stay off the
        // stream's.
        m_microphoneCore = pw_context_connect(m_context, nullptr, 0);
        if (m_microphoneCore != nullptr) {
            m_microphone = std::make_unique<PipeWireMicrophone>(m_microphoneCore, m_rate,
                [this](bool recorded) { onMicrophoneRecorded(recorded); });
            m_microphone->setStreamNode(pw_stream_get_node_id(m_stream));
        }
    }
    return true;
}

bool PipeWireOutput::connectStream(int rate)
{
    m_connected = false;
    // Cleared for this attempt: the daemon's and the stream's errors set it again.
    m_broken.store(false, std::memory_order_release);
    m_dataThread.store(0, std::memory_order_relaxed); // a new context brings a new thread
    m_cycleFrames.store(0, std::memory_order_relaxed);
    m_realtimeAsked = false;
    m_negotiatedRate = 0;
    m_rest.restart();
    if (!connectCore() || !makeStream(rate)) {
        disconnect();
        return false;
    }
    // Connected once the daemon has the stream; its format comes when the session manager
    // links it to a sink, which is waited for too when the rate is PipeWire's to choose (0).
    const bool anyRate = rate == 0;
    waitForGraph([this, anyRate] { return m_connected && (!anyRate || m_negotiatedRate != 0); });
    if (!m_connected || m_broken.load(std::memory_order_acquire)) {
        disconnect();
        return false;
    }
    return true;
}

bool PipeWireOutput::connectCore()
{
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (m_context == nullptr)
        return false;
    // Fails at once when no PipeWire daemon listens (a PulseAudio desktop, or none).
    m_core = pw_context_connect(m_context, nullptr, 0);
    if (m_core == nullptr)
        return false;
        // libpipewire's method macros are GNU statement expressions.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
    pw_core_add_listener(m_core, &m_hooks->core, &m_hooks->coreEvents, this);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    return true;
}

bool PipeWireOutput::makeStream(int rate)
{
    char latency[32];
    std::snprintf(latency, sizeof latency, "%u/48000", m_quantum);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
        "Playback", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_MEDIA_NAME, "Sound effects",
        PW_KEY_APP_NAME, "欢乐音匣", PW_KEY_APP_ID, "clapdeck", PW_KEY_APP_ICON_NAME, "clapdeck",
        PW_KEY_NODE_NAME, "clapdeck", PW_KEY_NODE_DESCRIPTION, "欢乐音匣", PW_KEY_NODE_LATENCY,
        latency, nullptr);
    // No target named: the session manager links the stream to the default sink.
    m_stream = pw_stream_new(m_core, "Sound effects", props);
    if (m_stream == nullptr)
        return false;
    pw_stream_add_listener(m_stream, &m_hooks->stream, &m_hooks->streamEvents, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {stereoFloatFormat(builder, rate)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    return pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
}

template <typename Done> void PipeWireOutput::waitForGraph(Done done)
{
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (!done() && !m_broken.load(std::memory_order_acquire)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        timespec abstime{};
        pw_thread_loop_get_time(m_loop, &abstime, left.count() * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(m_loop, &abstime);
    }
}

void PipeWireOutput::disconnect()
{
    m_broken.store(true, std::memory_order_release);
    m_microphone.reset();
    m_rest.keepAwake(false);
    if (m_microphoneCore != nullptr) {
        pw_core_disconnect(m_microphoneCore);
        m_microphoneCore = nullptr;
    }
    if (m_stream != nullptr) {
        spa_hook_remove(&m_hooks->stream);
        pw_stream_destroy(m_stream); // waits for the data thread to leave process()
        m_stream = nullptr;
    }
    if (m_core != nullptr) {
        spa_hook_remove(&m_hooks->core);
        pw_core_disconnect(m_core);
        m_core = nullptr;
    }
    if (m_context != nullptr) {
        pw_context_destroy(m_context);
        m_context = nullptr;
    }
    m_hooks->core = {};
    m_hooks->stream = {};
}

void PipeWireOutput::onProcess(void* data)
{
    auto* self = static_cast<PipeWireOutput*>(data);
    if (self->m_dataThread.load(std::memory_order_relaxed) == 0)
        self->m_dataThread.store(static_cast<int>(::gettid()), std::memory_order_release);
    pw_buffer* b = pw_stream_dequeue_buffer(self->m_stream);
    if (b == nullptr)
        return;
    spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) {
        std::uint32_t frames = d.maxsize / kFrameBytes;
        if (b->requested != 0) {
            frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
            self->m_cycleFrames.store(frames, std::memory_order_relaxed);
        }
        auto* out = static_cast<float*>(d.data);
        std::fill_n(out, frames * 2, 0.0f);
        self->m_mixer->render(out, static_cast<int>(frames));
        d.chunk->offset = 0;
        d.chunk->stride = kFrameBytes;
        d.chunk->size = frames * kFrameBytes;
    }
    pw_stream_queue_buffer(self->m_stream, b);
}

} // namespace clapdeck
