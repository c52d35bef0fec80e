// The board's 内放 on a PulseAudio server: the virtual microphone `clapdeck_mic`.
//
//   the board's mix --(feed stream)--> null sink clapdeck_mic_feed
//   the default source --(the voice: a record stream, a playback stream, only while
//                         recorded)--> clapdeck_mic_feed
//   clapdeck_mic_feed.monitor --(module-remap-source)--> clapdeck_mic
//
// The feed stream gets every frame the speakers' stream gets, written in the same call, so an
// effect reaches both together and at the level the host hears it. The null sink's clock is
// not the speakers' sink's: what is queued for the feed is steered back to where it settled
// (as module-combine-sink keeps its outputs together); the voice's queue is kept the same way.
//
// While nothing records from clapdeck_mic (the server's source-output list, followed through
// its events), the voice does not exist, so nothing captures the microphone, and the feed
// stream is corked, so the null sink has nothing to play. The first recorder makes the voice
// of the microphone the 内放 policy chooses (microphone_policy.h) and uncorks the feed; the
// last one to leave ends it. A change of the default source while recorded makes it anew.
// The voice's streams are the board's own (pulse_voice.h): whatever ends the board ends them,
// and the microphone with them.
//
// The two modules carry a token of this connection's (clapdeck.token=<random>), which its
// client properties carry too, and the board's process id for people to read. They are
// unloaded when the board lets go of its output; ones whose token no connected client has (a
// board that was killed) are unloaded when the next board starts, wherever it runs. While
// another running board has them, this one makes none. A sink or source of either name that
// is not a board's is another program's: it is never used or unloaded, and no 内放 is made.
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
#include "microphone/pulse_call_return.h"
#include "microphone/pulse_voice.h"
#include "microphone/queue_steering.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct pa_client_info;
struct pa_context;
struct pa_module_info;
struct pa_operation;
struct pa_server_info;
struct pa_sink_info;
struct pa_source_info;
struct pa_source_output_info;
struct pa_stream;
struct pa_threaded_mainloop;

namespace clapdeck {

class PulseMicrophone {
public:
    static constexpr const char* kSourceName = "clapdeck_mic";
    static constexpr const char* kDescription = "欢乐音匣 内放";
    static constexpr const char* kFeedSinkName = "clapdeck_mic_feed";
    static constexpr const char* kFeedDescription = "欢乐音匣 内放 feed (not a speaker)";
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
    // What one look at the server found.
    struct Scan {
        std::string defaultSource;
        std::vector<ListedSource> sources;
        int recorders = 0;
    };

    // Making it: connect, clean up after dead boards, load the two modules, connect the feed.
    static void onContextState(pa_context* c, void* self);
    void clean();
    static void onClientListed(pa_context* c, const pa_client_info* info, int eol, void* self);
    static void onModuleListed(pa_context* c, const pa_module_info* info, int eol, void* self);
    void checkNames(pa_context* c);
    static void onFeedNameLooked(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void onSourceNameLooked(pa_context* c, const pa_source_info* info, int eol, void* self);
    void unloadStale();
    void loadSink();
    static void onSinkLoaded(pa_context* c, std::uint32_t index, void* self);
    void loadSource();
    static void onSourceLoaded(pa_context* c, std::uint32_t index, void* self);
    void answerLoad();
    void connectFeed();
    static void onFeedState(pa_stream* s, void* self);
    void subscribe();

    // Following the server: who records, which microphone.
    static void onEvent(
        pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onVoiceLost(void* self);
    void refresh();
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onSourceListed(pa_context* c, const pa_source_info* info, int eol, void* self);
    static void onRecorderListed(
        pa_context* c, const pa_source_output_info* info, int eol, void* self);
    void finishScan(bool ok);
    void reconcile(bool recorded, const std::string& chosen);
    void setFeeding(bool feeding);
    void updateVoice(const std::string& source);

    void unloadModules();
    void giveUp(const char* why);

    DeferredLog m_log; // everything here runs on the thread that feeds the speakers
    pa_threaded_mainloop* m_loop;
    int m_rate;
    std::string m_token; // this connection's, random
    std::string m_owner; // "clapdeck.owner=<pid> clapdeck.token=<token>", in the modules
    MicrophonePolicy m_policy;
    PulseCallReturn m_callReturn; // gives back the recorders a board before this one had
    std::vector<std::uint32_t> m_stale; // modules of boards that no longer run
    std::vector<std::string> m_liveTokens; // of the other boards connected now
    std::string m_otherBoard; // a running board that has its own: its process id
    std::string m_taken; // a name of ours that another program has
    Scan m_scan;
    pa_context* m_context = nullptr;
    pa_stream* m_feed = nullptr;
    std::unique_ptr<PulseVoice> m_voice;
    std::string m_lostSource; // a microphone whose voice ended: not tried again until the
                              // server's sources or defaults change
    Stage m_stage = Stage::Connecting;
    std::uint32_t m_sinkModule;
    std::uint32_t m_sourceModule;
    std::uint32_t m_sourceIndex; // clapdeck_mic's index on the server
    int m_loadsAsked = 0; // modules whose loading is not answered yet
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_feedCorkedOnce = false; // the feed sink is suspended from the first look on
    // The feed's queue.
    QueueSteering m_steering;
    bool m_primed = false; // the cushion is written
    std::vector<float> m_cushion; // silence the feed starts with
};

} // namespace clapdeck
