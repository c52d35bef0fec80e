// The audio engine behind the bass.h calls: a registry of streams named by handles, a
// decoder thread that keeps every live stream's ring ahead of playback, a mixer, and an
// output that pulls the mix.
//
// Handles: (epoch << 24) | (index + 1). The epoch counts init() calls and is never 0, so 0
// names nothing and a handle from before free()/init() is recognised and ignored. Registry
// slots are never reused within one run of the engine.
//
// A stream is "live" from creation until it is stopped or has played to its end; then the
// engine gives back its file, decoder and ring, and keeps only the handle's slot (a null
// pointer) until free().
//
// Threads: every public call comes from one thread (the UI thread). The decoder thread and
// the output's audio thread are the engine's own.
#pragma once

#include "audio_output.h"
#include "mixer.h"
#include "voice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace clapdeck {

using StreamHandle = std::uint32_t;

enum class ActiveState : std::uint32_t { Stopped = 0, Playing = 1, Stalled = 2, Paused = 3 };

class Engine {
public:
    // Frames decoded on the creating thread before create returns: enough for the first
    // buffers, so a play right after creation is heard at once.
    static constexpr std::size_t kPrimeFrames = 2048;
    // Decoded audio held ahead of playback per live stream (about 0.74 s at 44.1 kHz).
    static constexpr std::size_t kRingFrames = 32768;
    // Rings of released streams kept for the next ones, so clicking allocates nothing big.
    static constexpr std::size_t kSpareRings = 4;

    explicit Engine(std::unique_ptr<AudioOutput> output);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Opens the output for rate on a thread of its own; init waits for it (see prepareOutput).
    void prepare(int rate);
    bool init(int rate);
    void free();
    [[nodiscard]] bool running() const { return m_running; }

    StreamHandle createStream(const char* path);
    bool play(StreamHandle h);
    bool pause(StreamHandle h);
    bool stop(StreamHandle h);
    [[nodiscard]] ActiveState activeState(StreamHandle h);
    bool setVolume(StreamHandle h, float volume);
    // A play is likely soon (see AudioOutput::wake).
    void expectPlay();

    // For tests and benchmarks.
    Mixer& mixer() { return m_mixer; }
    [[nodiscard]] bool fullyDecoded(StreamHandle h);
    [[nodiscard]] std::uint64_t position(StreamHandle h); // frames played; 0 when not live
    [[nodiscard]] std::size_t liveStreams();
    [[nodiscard]] const char* outputName() const;
    [[nodiscard]] std::uint64_t outputUnderruns() const;
    [[nodiscard]] std::uint32_t outputCycleFrames() const;
    // The rate effects are mixed at since init(): the output's own where it chose one.
    [[nodiscard]] int rate() const { return m_rate; }
    // Wakes the decoder thread and waits until it has run one full pass.
    void syncDecoder();

private:
    std::shared_ptr<Voice> lookup(StreamHandle h);
    void decoderLoop();
    void releaseRetired(std::vector<std::shared_ptr<Voice>>& graveyard);

    std::unique_ptr<AudioOutput> m_output;
    Mixer m_mixer;
    std::future<bool> m_prepared; // the early open of the output, until init takes it
    int m_preparedRate = 0;
    bool m_wasPrepared = false;
    bool m_running = false;
    int m_rate = 0;
    std::uint32_t m_epoch = 0;
    std::atomic<bool> m_outputLost{false};
    std::uint64_t m_underrunsLogged = 0; // decoder thread (init before it starts)

    std::mutex m_mutex; // guards everything below; never taken by the audio thread
    std::condition_variable m_wake;
    std::condition_variable m_passDone;
    std::uint64_t m_passes = 0;
    bool m_quit = false;
    bool m_kick = false; // work waiting: run a pass now
    std::vector<std::shared_ptr<Voice>> m_streams; // by index; null once released
    std::vector<std::shared_ptr<Voice>> m_live;
    std::vector<std::unique_ptr<FrameRing>> m_spareRings;
    std::thread m_decoder;
};

} // namespace clapdeck
