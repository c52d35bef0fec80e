// The reference for a click on native PipeWire: the least a program can do between "play" and
// sound. One pw_stream, float stereo at 48 kHz, asking for the same quantum as the board
// (node.latency <quantum>/48000), that writes a tone into the next buffer PipeWire asks for once
// triggered: no decoder, no mixer, no window.
//
// One command a line on stdin, one answer a line on stdout (as clapdeck_play_probe answers):
//   (at start)  "ready pipewire-bare" once the stream runs, or "failed <why>"
//   play        "play <CLOCK_MONOTONIC ns just before the trigger> 0"; the tone (0.3 s, 1 kHz,
//               -6 dBFS, 10 ms fade-out) starts in the next cycle
//   quit        exits
// Usage: bench_app_bare_pipewire_stream [quantum]
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <numbers>
#include <string>

namespace {

constexpr int kRate = 48000;
constexpr int kToneFrames = kRate * 3 / 10;
constexpr int kFadeFrames = kRate / 100;

struct Bare {
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<bool> trigger{false};
    std::atomic<bool> streaming{false};
    int toneAt = -1; // data thread: the tone's next frame, -1 while silent
};

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void onProcess(void* data)
{
    auto* bare = static_cast<Bare*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(bare->stream);
    if (b == nullptr)
        return;
    spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) {
        std::uint32_t frames = d.maxsize / (2 * sizeof(float));
        if (b->requested != 0 && b->requested < frames)
            frames = static_cast<std::uint32_t>(b->requested);
        if (bare->trigger.exchange(false, std::memory_order_acquire))
            bare->toneAt = 0;
        auto* out = static_cast<float*>(d.data);
        for (std::uint32_t i = 0; i < frames; ++i) {
            float v = 0.0f;
            if (bare->toneAt >= 0) {
                const int n = bare->toneAt++;
                const double fade = n > kToneFrames - kFadeFrames
                    ? static_cast<double>(kToneFrames - n) / kFadeFrames
                    : 1.0;
                v = static_cast<float>(
                    0.5 * fade * std::sin(2 * std::numbers::pi * 1000.0 * n / kRate));
                if (bare->toneAt >= kToneFrames)
                    bare->toneAt = -1;
            }
            out[2 * i] = out[2 * i + 1] = v;
        }
        d.chunk->offset = 0;
        d.chunk->stride = 2 * sizeof(float);
        d.chunk->size = frames * 2 * sizeof(float);
    }
    pw_stream_queue_buffer(bare->stream, b);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto* bare = static_cast<Bare*>(data);
    if (state == PW_STREAM_STATE_STREAMING)
        bare->streaming.store(true);
    pw_thread_loop_signal(bare->loop, false);
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned quantum = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 128;
    pw_init(&argc, &argv);
    Bare bare;
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    events.state_changed = onStateChanged;

    bare.loop = pw_thread_loop_new("bare", nullptr);
    char latency[32];
    std::snprintf(latency, sizeof latency, "%u/%d", quantum, kRate);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
        "Playback", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, "bare_reference",
        PW_KEY_NODE_LATENCY, latency, nullptr);
    pw_thread_loop_lock(bare.loop);
    bare.stream = pw_stream_new_simple(
        pw_thread_loop_get_loop(bare.loop), "bare reference", props, &events, &bare);
    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const bool connected = bare.stream != nullptr
        && pw_stream_connect(bare.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
               static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                   | PW_STREAM_FLAG_RT_PROCESS),
               params, 1)
            >= 0;
    pw_thread_loop_unlock(bare.loop);
    if (!connected || pw_thread_loop_start(bare.loop) != 0) {
        std::cout << "failed no stream" << std::endl;
        return 1;
    }
    pw_thread_loop_lock(bare.loop);
    for (int i = 0; i < 50 && !bare.streaming.load(); ++i) {
        timespec abstime{};
        pw_thread_loop_get_time(bare.loop, &abstime, 100 * SPA_NSEC_PER_MSEC);
        pw_thread_loop_timed_wait_full(bare.loop, &abstime);
    }
    pw_thread_loop_unlock(bare.loop);
    std::cout << (bare.streaming.load() ? "ready pipewire-bare" : "failed not streaming")
              << std::endl;

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
        if (line == "play") {
            const long long at = nowNs();
            bare.trigger.store(true, std::memory_order_release);
            std::cout << "play " << at << " 0" << std::endl;
        } else {
            std::cout << "unknown 0 0" << std::endl;
        }
    }
    pw_thread_loop_stop(bare.loop);
    pw_stream_destroy(bare.stream);
    pw_thread_loop_destroy(bare.loop);
    pw_deinit();
    return 0;
}
