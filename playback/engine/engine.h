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
// Ready ahead: expectPlay(path) tells the engine which file the user is reaching for. The
// decoder thread opens and primes a stream for it (one at a time, never published), and a
// createStream() of that path takes it, provided the file is still the one that was opened
// (same device, inode, size and change times), instead of opening and decoding on the
// caller's thread. The path is then readied again for the next click on it. What a click
// hears is the same either way; only who decodes its first frames, and when, differs.
//
// Threads: every public call comes from one thread (the UI thread). The decoder thread and
// the output's audio thread are the engine's own.
#pragma once

#include "decode/file_identity.h"
#include "mix/mixer.h"
#include "mix/voice.h"
#include "outputs/audio_output.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clapdeck {

using StreamHandle = std::uint32_t;
enum class OpenFailure; // mp3_source.h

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
    // A play is likely soon (see AudioOutput::wake), of the file at `path` when given: its
    // stream is readied on the decoder thread (see above).
    void expectPlay(const char* path = nullptr);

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
    // A primed voice for the file, not yet published; nullptr when it is refused (`failure`
    // says why).
    std::shared_ptr<Voice> makeVoice(const char* path, OpenFailure* failure);
    // Under m_mutex: the voice's ring back to the spares, the rest to m_discarded (freed off
    // the lock by the decoder thread). Only for a voice the audio thread no longer reads.
    void discard(std::shared_ptr<Voice> voice);
    void readyWanted(std::unique_lock<std::mutex>& lock);
    // The decoder thread: each pass decodes ahead, watches the output every kHealthPeriod,
    // and frees what the audio thread let go of.
    void decoderLoop();
    void decodeAhead(const std::vector<std::shared_ptr<Voice>>& live); // off m_mutex
    void watchOutput(); // tick, health and reopening, with their log lines
    void logUnderruns();
    // Under m_mutex: swaps m_discarded with `freeing` (empty) and frees it off the lock.
    void freeDiscarded(
        std::unique_lock<std::mutex>& lock, std::vector<std::shared_ptr<Voice>>& freeing);
    void releaseRetired(); // under m_mutex: retired voices to discard()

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
    bool m_passWanted = false; // work waiting: run a pass now
    std::vector<std::shared_ptr<Voice>> m_streams; // by index; null once released
    std::vector<std::shared_ptr<Voice>> m_live;
    std::vector<std::unique_ptr<FrameRing>> m_spareRings;
    std::vector<std::shared_ptr<Voice>> m_discarded;
    // Ready ahead (see above): the file wanted, a count of requests and of those the decoder
    // thread has answered, and its answer.
    std::string m_wantedPath;
    std::uint64_t m_wantedSerial = 0;
    std::uint64_t m_readiedSerial = 0;
    struct Ready {
        std::string path;
        FileIdentity identity;
        std::shared_ptr<Voice> voice;
    } m_ready;
    std::thread m_decoder;
};

} // namespace clapdeck
