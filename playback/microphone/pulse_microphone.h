// The board's 内放 on a PulseAudio server: the virtual microphone `clapdeck_mic`, made of the
// server's own modules.
//
//   the board's mix --(feed stream)--> null sink clapdeck_mic_feed
//   the default source --(module-loopback, only while recorded)--> clapdeck_mic_feed
//   clapdeck_mic_feed.monitor --(module-remap-source)--> clapdeck_mic
//
// The feed stream gets every frame the speakers' stream gets, written in the same call, so an
// effect reaches both together and at the level the host hears it. The null sink's clock is
// not the speakers' sink's: the feed stream runs at a variable rate, nudged so that what is
// queued for it stays at its target (as module-combine-sink keeps its outputs together).
//
// While nothing records from clapdeck_mic (the server's source-output list, followed through
// its events), the loopback is not loaded, so nothing captures the microphone, and the feed
// stream is corked, so the null sink has nothing to play. The first recorder loads the
// loopback of the desktop's default source (never clapdeck_mic, never a monitor: the last
// real default, or any real source, or none) and uncorks the feed; the last one to leave
// unloads it. A change of the default source while recorded reloads it.
//
// The modules carry the board's process id (clapdeck.owner=<pid>). They are unloaded when the
// board lets go of its output; ones a board left behind (it was killed) are unloaded when the
// next board starts. While another running board has them, this one makes none.
//
// Everything runs on a libpulse context of its own, beside the speakers' (same threaded main
// loop), so a refusal or a failure here never touches the speakers' stream.
//
// Threads: every method runs holding the main loop's lock; the context's callbacks come on
// the loop's thread, which also writes the speakers' stream: lines for the log go through a
// DeferredLog. The destructor waits for the unloading (with a time limit), so it must
// not run on the loop's thread.
#pragma once

#include "common/engine_log.h"
#include "microphone/microphone_policy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_stream;
struct pa_threaded_mainloop;

namespace clapdeck {

class PulseMicrophone {
public:
    static constexpr const char* kSourceName = "clapdeck_mic";
    static constexpr const char* kDescription = "欢乐音匣 内放";
    static constexpr const char* kFeedSinkName = "clapdeck_mic_feed";
    static constexpr const char* kFeedDescription = "欢乐音匣 内放 feed (not a speaker)";
    static constexpr int kLoopbackLatencyMs = 10;
    static constexpr unsigned kUnloadTimeoutMs = 500;

    // Starts making the microphone on the server the loop's other context talks to: returns at
    // once, the rest comes through the context's callbacks.
    PulseMicrophone(pa_threaded_mainloop* loop, int rate);
    ~PulseMicrophone();
    PulseMicrophone(const PulseMicrophone&) = delete;
    PulseMicrophone& operator=(const PulseMicrophone&) = delete;

    // The frames just written to the speakers' stream, appended, or written at its read
    // pointer (replacing what was queued). Dropped while nobody records.
    void feed(const float* frames, std::size_t count, bool atReadPointer);

private:
    enum class Stage { Connecting, Cleaning, Loading, Ready, Gone };
    struct Scan {
        PulseMicrophone* self;
        std::string defaultSource;
        std::vector<ListedSource> sources;
        int recorders = 0;
    };

    static void onContextState(pa_context* c, void* self);
    static void onEvent(pa_context* c, int type, std::uint32_t index, void* self);
    void clean();
    void loadSink();
    void loadSource();
    void connectFeed();
    void refresh();
    static void finishScan(Scan* scan, bool ok);
    void reconcile(bool recorded, const std::string& source);
    void unloadLoopback();
    void give(const char* why);
    int steer(std::size_t count);

    DeferredLog m_log; // everything here runs on the thread that feeds the speakers
    pa_threaded_mainloop* m_loop;
    int m_rate;
    std::string m_owner; // "clapdeck.owner=<pid>"
    MicrophonePolicy m_policy;
    std::vector<std::uint32_t> m_stale; // modules of boards that no longer run
    int m_otherBoard = 0; // a running board that has its own: its process id
    Scan m_scan;
    pa_context* m_context = nullptr;
    pa_stream* m_feed = nullptr;
    Stage m_stage = Stage::Connecting;
    std::uint32_t m_sinkModule;
    std::uint32_t m_sourceModule;
    std::uint32_t m_loopbackModule;
    std::uint32_t m_sourceIndex; // clapdeck_mic's index on the server
    std::string m_loopbackSource; // the source the loaded loopback takes
    bool m_recorded = false;
    bool m_feeding = false; // uncorked: frames go to the feed
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_suspendedOnce = false; // the feed sink is suspended from the first look on
    // Steering the feed's queue (see steer()).
    std::uint64_t m_fedFrames = 0; // since the last look at it
    std::uint64_t m_settledUs = 0; // where it settled; 0: not yet
    unsigned m_looks = 0;
    int m_slip = 0;
    bool m_primed = false; // the cushion is written
    std::vector<float> m_cushion; // silence the feed starts with
};

} // namespace clapdeck
