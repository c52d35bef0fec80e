// The PulseAudio output: libpulse's threaded main loop and one playback stream for the whole
// run, with a short safety queue. Talks to PulseAudio itself or to pipewire-pulse; the stream
// follows the server's default sink (no sink is ever named).
//
// Instant start: a voice that starts from its beginning is written at the server's read
// pointer (PA_SEEK_RELATIVE_ON_READ), replacing what was queued, so it is heard within one
// period of the sink instead of behind the queue. How much was queued is estimated from our
// own writes (the server tops its queue up to the target length, then plays it at the stream's
// rate), so the caller never waits for the server. The replaced region is rebuilt from a
// history of what was written: faded out over the mixer's ramp when every voice in it is being
// stopped (the cut-off by a new effect; the mixer then drops those voices without a ramp of
// its own), kept as it was otherwise, and the new voice is mixed in from its first frame.
// Pause, resume, stop and volume take the ordinary path, behind the queue, so every frame a
// voice has consumed is heard.
//
// The click does not wait for libpulse's lock: start() hands the voice to the main loop's
// thread (real-time where allowed) through an eventfd, and that thread writes it at the read
// pointer. Only when a voice is already waiting there does start() take the lock itself.
//
// Underruns are counted; each one grows the safety queue a step, up to a limit. An underrun
// delays what was queued (the server waits for data), it never drops it. 内放 holds the effects
// back as long as the queue the server keeps for the stream, so that they reach clapdeck_mic
// with the speakers' and a cut-off takes back there what it takes back here.
//
// Resting (RestPolicy): after restAfterMs() of silence (CLAPDECK_PULSE_REST_MS; 0: never), and
// never while 内放 is recorded (what the stream writes paces clapdeck_mic then), the stream is
// corked and its queue dropped: the server and this process then do nothing for it,
// and the server may suspend the sink. wake() (the pointer reached an effect, a key or button
// went down on one) and start() uncork it; the server then asks for a whole queue, which the
// mixer fills from the new voice's first frame.
//
// Threads: open() on the thread the engine opens it on, close() on the engine owner's,
// healthy() and reopen() on the engine's decoder thread, start() on the caller's thread; the
// write callback runs on the main loop's thread and only renders and writes preallocated
// memory, as does the hand-over of a started voice. The same thread asks for its own
// real-time priority through a RealtimeRequest (which waits for the bus on a thread of its
// own), and runs 内放's callbacks between writes (their log lines go through a DeferredLog).
// Everything that touches the stream, the mixer's render or the history holds the main
// loop's lock.
#pragma once

#include "outputs/audio_output.h"
#include "outputs/realtime.h"
#include "outputs/rest_policy.h"

#include <pulse/mainloop-api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_io_event;

namespace clapdeck {

class PulseMicrophone;

class PulseOutput final : public AudioOutput, private RestPolicy::Stream {
public:
    static constexpr int kSafetyMs = 15; // the queue asked for at first
    static constexpr int kSafetyStepMs = 5; // added after an underrun
    static constexpr int kMaxSafetyMs = 40;
    // Longest a connection attempt may take.
    static constexpr unsigned kConnectTimeoutMs = 500;

    PulseOutput();
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    bool open(Mixer& mixer, int rate) override;
    void close() override;
    bool healthy() override;
    // Sends the stream to rest after restAfterMs() of silence (RestPolicy).
    void tick() override;
    bool reopen() override;
    bool start(Mixer& mixer, Voice& voice) override;
    void wake() override;
    [[nodiscard]] unsigned restAfterMs() const { return m_rest.restAfterMs(); }
    [[nodiscard]] const char* name() const override { return "pulse"; }
    [[nodiscard]] std::uint64_t underruns() const override
    {
        return m_underruns.load(std::memory_order_relaxed);
    }

private:
    // Under the main loop's lock.
    bool openLocked(); // connect(), then the hand-over's eventfd
    // The context, then the stream on it, each waited for; undone on failure.
    bool connect();
    bool connectContext();
    bool connectStream();
    void disconnect();
    bool startAtReadPointer(Voice& voice);
    // How much is queued ahead of the server's read pointer, from our own bookkeeping; 0 when
    // that is not known, is nothing, or is more than the history holds.
    [[nodiscard]] std::size_t queuedFrames() const;
    // `count` frames of the history from frame `from` into `out`, faded out over the mixer's
    // ramp when `fade`.
    void copyHistory(std::uint64_t from, std::size_t count, bool fade, float* out) const;
    void startPending();
    void closeHandOver();
    void fill(std::size_t bytes);
    // RestPolicy::Stream: the main loop's lock, and corking the stream for its rest.
    void lockLoop() override;
    void unlockLoop() override;
    bool restStream(bool resting) override;
    void append(const float* frames, std::size_t count);

    // On the loop's thread: its first run, and a started voice handed over (see above).
    static void onLoopRunning(pa_mainloop_api* api, void* self);
    static void onHandOver(
        pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags, void* self);
    static void onContextState(pa_context* c, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onWrite(pa_stream* s, std::size_t bytes, void* self);
    static void onUnderflow(pa_stream* s, void* self);
    static void onRecorded(void* self, bool recorded);

    std::mutex m_control; // one of open/close/reopen/start at a time
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    Mixer* m_mixer = nullptr;
    int m_rate = 0;
    int m_safetyFrames = 0;
    std::atomic<bool> m_broken{true}; // the server went away (or never answered)
    std::atomic<std::uint64_t> m_underruns{0};
    // The hand-over of a started voice to the main loop's thread (see above).
    RealtimeRequest m_realtime; // asked on the loop's thread, waited for in close()
    int m_handOverFd = -1; // an eventfd
    pa_io_event* m_handOverEvent = nullptr;
    std::atomic<Voice*> m_pending{nullptr};
    // Our estimate of the server's queue: its length right after our last write, and when.
    std::size_t m_queuedAfterWrite = 0;
    std::uint64_t m_lastWriteUs = 0; // pa_rtclock_now(); 0: nothing written yet

    // Preallocated: one render's scratch, and the last frames written (a ring).
    std::vector<float> m_scratch;
    std::vector<float> m_history;
    std::uint64_t m_written = 0; // frames appended to the history

    RestPolicy m_rest; // see above

    // 内放: made on a connection of its own once the stream plays, gone with the stream.
    bool m_microphoneWanted = false;
    std::unique_ptr<PulseMicrophone> m_microphone;
};

} // namespace clapdeck
