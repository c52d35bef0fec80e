// The native PipeWire output: one pw_stream for the whole run, float stereo, following the
// default sink: the session manager links it there and moves it when the default changes or
// goes away.
//
// Rate: open() first lets PipeWire pick the format's rate, which is the graph's own, then
// makes the stream again at that rate alone; the engine mixes at it (rate()), so that no
// resampler sits between a click and the sink (its buffers would delay every click). Should
// the graph's rate change later, PipeWire converts; reconnections keep the rate.
//
// Latency: PipeWire pulls every stream once per quantum, so a click is heard within about two
// quanta of the graph. The stream asks for a short one (quantum()) through node.latency; the
// graph runs at the shortest quantum any of its streams asks for.
//
// Resting (RestPolicy): a short quantum wakes the daemon, the sink and us hundreds of times a
// second, and keeps the sink from suspending. Once nothing has played and nobody has come near the
// board for a while (restAfterMs()), the stream goes inactive: PipeWire stops calling it, and the
// graph slows down or stops. wake() (the pointer reaching an effect button, a button going
// down) and start() make it active again; an effect started while it rests waits for the graph
// to take the stream back (a cycle of the desktop's quantum, tens of milliseconds) and is
// heard from its first frame. While 内放 is recorded the stream never rests: the virtual
// microphone is fed from the stream's ports, and a stream that goes inactive makes the graph
// choose the microphone's path a driver anew, which the call hears as a gap in the voice.
//
// Threads: open(), close() and reopen() on the engine owner's and the engine's decoder thread
// (one at a time), tick() and healthy() on the decoder thread, start() and wake() on the caller's,
// all of them holding the thread loop's lock when they touch the stream; the process callback runs
// on libpipewire's data thread (real-time: PipeWire's module-rt, or our request from tick()) and
// only renders the mixer into the buffer PipeWire hands it: no allocation, no locks, no I/O.
#pragma once

#include "outputs/audio_output.h"
#include "outputs/realtime.h"
#include "outputs/rest_policy.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace clapdeck {

class PipeWireMicrophone;

class PipeWireOutput final : public AudioOutput, private RestPolicy::Stream {
public:
    // The quantum the stream asks for, in frames at 48 kHz: 128 frames, 2.7 ms.
    // CLAPDECK_PIPEWIRE_QUANTUM overrides it (kMinQuantum to kMaxQuantum frames).
    static constexpr unsigned kQuantum = 128;
    static constexpr unsigned kMinQuantum = 32;
    static constexpr unsigned kMaxQuantum = 8192;
    // Longest a connection attempt may take.
    static constexpr unsigned kConnectTimeoutMs = 500;
    // Graph rates the engine mixes at; outside them it keeps the rate it asked for.
    static constexpr int kMinNativeRate = 22050;
    static constexpr int kMaxNativeRate = 96000;

    PipeWireOutput();
    ~PipeWireOutput() override;
    PipeWireOutput(const PipeWireOutput&) = delete;
    PipeWireOutput& operator=(const PipeWireOutput&) = delete;

    bool open(Mixer& mixer, int rate) override;
    void close() override;
    bool healthy() override;
    // Asks for real-time priority for the data thread once it runs, says when the graph's
    // cycle changes, and sends the stream to rest after restAfterMs() of silence.
    void tick() override;
    bool reopen() override;
    bool start(Mixer& mixer, Voice& voice) override;
    void wake() override;
    [[nodiscard]] unsigned restAfterMs() const { return m_rest.restAfterMs(); }
    [[nodiscard]] unsigned quantum() const { return m_quantum; }
    [[nodiscard]] int rate() const override { return m_rate; }
    [[nodiscard]] const char* name() const override { return "pipewire"; }
    [[nodiscard]] std::uint32_t cycleFrames() const override
    {
        return m_cycleFrames.load(std::memory_order_relaxed);
    }

private:
    struct Hooks; // the listeners libpipewire calls back

    // Under the thread loop's lock.
    // The stream to the default sink, at the graph's rate (found first, once a run).
    bool connect();
    // A stream at `rate` (0: PipeWire's choice, which is then waited for), connected to the
    // graph; false, with everything undone, when the daemon does not take it in time.
    bool connectStream(int rate);
    // Its steps: the context and the connection to the daemon, the stream on it, and the
    // wait (up to kConnectTimeoutMs) until done() or the daemon reports an error.
    bool connectCore();
    bool makeStream(int rate);
    template <typename Done> void waitForGraph(Done done);
    void disconnect();
    // RestPolicy::Stream: the thread loop's lock, and the stream's activity for its rest.
    void lockLoop() override;
    void unlockLoop() override;
    bool restStream(bool resting) override;
    // 内放 started or stopped being recorded (loop thread).
    void onMicrophoneRecorded(bool recorded);

    static void onProcess(void* self);

    std::mutex m_control; // one of open/close/reopen at a time
    pw_thread_loop* m_loop = nullptr;
    pw_context* m_context = nullptr;
    pw_core* m_core = nullptr;
    pw_stream* m_stream = nullptr;
    std::unique_ptr<Hooks> m_hooks;
    Mixer* m_mixer = nullptr;
    int m_rate = 0; // what the stream runs at (open(), connect())
    bool m_rateChosen = false; // a connection has fixed m_rate: later ones keep it
    int m_negotiatedRate = 0; // set by the format PipeWire chose (loop thread, under the lock)
    // The one failure state: no stream, or the daemon or the stream reported an error (set on
    // the loop thread, or by disconnect(); cleared when a connection is attempted).
    std::atomic<bool> m_broken{true};
    bool m_connected = false; // the stream reached the graph (loop thread, under the lock)
    std::atomic<int> m_dataThread{0}; // the kernel id of the thread that runs process()
    bool m_realtimeAsked = false; // tick()'s thread
    RealtimeRequest m_realtime; // asked on tick()'s thread, waited for in close()
    // Frames PipeWire asked for in the last cycle (the graph's quantum at our rate), and the
    // last figure tick() logged.
    std::atomic<std::uint32_t> m_cycleFrames{0};
    std::uint32_t m_cycleFramesLogged = 0;
    unsigned m_quantum = kQuantum;
    // 内放: the virtual microphone, made on each connection (CLAPDECK_MICROPHONE=off: never).
    bool m_microphoneWanted = true;
    pw_core* m_microphoneCore = nullptr;
    std::unique_ptr<PipeWireMicrophone> m_microphone;
    RestPolicy m_rest; // see above
};

} // namespace clapdeck
