// Records a PipeWire node (a sink's monitor with --sink, or a source) as float stereo on stdout,
// one frame for each frame of the graph's clock: a cycle the recorder itself missed (its
// thread came too late, and the graph handed that cycle's buffer on without it) is written as
// that many NaN frames, so that the test reading it tells its own losses from what the node
// played. A recorder through the PulseAudio protocol cannot: a cycle pipewire-pulse misses is
// simply not there. The clock is read when the recorder's thread runs, so a late thread puts
// the NaN frames up to a few cycles from the frames it missed; and a late thread may find the
// cycles' buffers queued for it and miss nothing, the clock having jumped all the same: then
// the NaN frames stand beside frames that are all there.
//
// Its data thread takes real-time priority above the board's where this process may have it,
// so that on a loaded machine the board's thread is late before the recorder's is.
//
// Usage: clapdeck_graph_recorder <node name> <rate> [--sink]
// The graph must run at <rate> (the position is counted in its frames). Ends on SIGTERM or
// SIGINT, or when stdout closes; exits 1 if the writer fell a whole ring behind.
#include "outputs/pipewire_format.h"

#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr std::size_t kRingFrames = std::size_t{1} << 21; // 47 s at 44.1 kHz
// Above the real-time priority the board gives its own feeding thread (10).
constexpr int kRealtimePriority = 20;
// A jump of the clock longer than this is the graph having stopped, not a missed cycle.
constexpr std::int64_t kMaxMissedFrames = 1 << 16;

std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop.store(true);
}

// Frames from the data thread to the writer: one writer, one reader, no locks.
class FrameRing {
public:
    FrameRing() : m_samples(2 * kRingFrames) { }

    // Data thread. False when the writer is a whole ring behind.
    bool push(const float* frames, std::size_t count)
    {
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        if (head + count - m_tail.load(std::memory_order_acquire) > kRingFrames)
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = 2 * ((head + i) % kRingFrames);
            m_samples[at] = frames != nullptr ? frames[2 * i] : NAN;
            m_samples[at + 1] = frames != nullptr ? frames[2 * i + 1] : NAN;
        }
        m_head.store(head + count, std::memory_order_release);
        return true;
    }

    // Writer thread: everything pushed so far to `fd`. False once it cannot be written.
    bool drainTo(int fd)
    {
        const std::size_t head = m_head.load(std::memory_order_acquire);
        std::size_t tail = m_tail.load(std::memory_order_relaxed);
        while (tail != head) {
            const std::size_t at = tail % kRingFrames;
            const std::size_t run = std::min(head - tail, kRingFrames - at);
            if (!writeAll(fd, &m_samples[2 * at], run * 2 * sizeof(float)))
                return false;
            tail += run;
            m_tail.store(tail, std::memory_order_release);
        }
        return true;
    }

private:
    static bool writeAll(int fd, const float* data, std::size_t bytes)
    {
        const auto* p = reinterpret_cast<const char*>(data);
        while (bytes > 0) {
            const ssize_t n = ::write(fd, p, bytes);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            bytes -= static_cast<std::size_t>(n);
        }
        return true;
    }

    std::vector<float> m_samples;
    std::atomic<std::size_t> m_head{0};
    std::atomic<std::size_t> m_tail{0};
};

struct Recorder {
    pw_stream* stream = nullptr;
    spa_io_position* position = nullptr; // set on the data thread by io_changed
    std::int64_t expected = -1; // the clock position the next buffer should start at
    FrameRing ring;
    std::atomic<bool> overflowed{false};
    bool priorityAsked = false; // data thread only
};

void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t)
{
    if (id == SPA_IO_Position)
        static_cast<Recorder*>(data)->position = static_cast<spa_io_position*>(area);
}

// The frames the recorder missed before this buffer, from the graph's clock.
std::int64_t missedFrames(Recorder& r, std::uint32_t frames)
{
    if (r.position == nullptr)
        return 0;
    const auto now = static_cast<std::int64_t>(r.position->clock.position);
    const std::int64_t missed = r.expected < 0 ? 0 : now - r.expected;
    r.expected = now + frames;
    return missed > 0 && missed <= kMaxMissedFrames ? missed : 0;
}

// Once, from the data thread itself: libpipewire names it only by running process().
void askRealtime(Recorder& r)
{
    if (r.priorityAsked)
        return;
    r.priorityAsked = true;
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // Refused where real-time priority is not allowed: the recorder runs on as it is.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void onProcess(void* data)
{
    auto& r = *static_cast<Recorder*>(data);
    askRealtime(r);
    pw_buffer* b = pw_stream_dequeue_buffer(r.stream);
    if (b == nullptr)
        return;
    const spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
        const std::uint32_t frames = d.chunk->size / (2 * sizeof(float));
        const std::int64_t missed = missedFrames(r, frames);
        const auto* samples = reinterpret_cast<const float*>(
            static_cast<const std::uint8_t*>(d.data) + d.chunk->offset);
        // Missed frames go in as NaN, ahead of this buffer's.
        bool ok = r.ring.push(nullptr, static_cast<std::size_t>(missed));
        ok = ok && r.ring.push(samples, frames);
        if (!ok)
            r.overflowed.store(true, std::memory_order_relaxed);
    }
    pw_stream_queue_buffer(r.stream, b);
}

pw_stream* makeStream(pw_thread_loop* loop, Recorder& r, const char* target, int rate, bool sink)
{
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.io_changed = &onIoChanged;
        e.process = &onProcess;
        return e;
    }();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
        "Capture", PW_KEY_NODE_NAME, "clapdeck_graph_recorder", PW_KEY_TARGET_OBJECT, target,
        PW_KEY_STREAM_CAPTURE_SINK, sink ? "true" : "false", PW_KEY_NODE_DONT_RECONNECT, "true",
        nullptr);
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%d", rate);
    pw_stream* stream
        = pw_stream_new_simple(pw_thread_loop_get_loop(loop), "graph recorder", props, &events, &r);
    if (stream == nullptr)
        return nullptr;
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {clapdeck::stereoFloatFormat(builder, rate)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        pw_stream_destroy(stream);
        return nullptr;
    }
    return stream;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <node name> <rate> [--sink]\n", argv[0]);
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const bool sink = argc > 3 && std::strcmp(argv[3], "--sink") == 0;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    pw_init(&argc, &argv);
    pw_thread_loop* loop = pw_thread_loop_new("graph-recorder", nullptr);
    auto recorder = std::make_unique<Recorder>();
    pw_thread_loop_lock(loop);
    const bool started = pw_thread_loop_start(loop) == 0;
    recorder->stream = started ? makeStream(loop, *recorder, argv[1], rate, sink) : nullptr;
    pw_thread_loop_unlock(loop);
    if (recorder->stream == nullptr) {
        std::fprintf(stderr, "graph recorder: no stream to %s\n", argv[1]);
        return 1;
    }
    bool written = true;
    while (!g_stop.load() && written && !recorder->overflowed.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        written = recorder->ring.drainTo(STDOUT_FILENO);
    }
    pw_thread_loop_lock(loop);
    pw_stream_destroy(recorder->stream);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_thread_loop_destroy(loop);
    if (recorder->overflowed.load()) {
        std::fprintf(stderr, "graph recorder: the writer fell a whole ring behind\n");
        return 1;
    }
    return 0;
}
