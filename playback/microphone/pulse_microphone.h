// The board's 内放 on a PulseAudio server: the virtual microphone `clapdeck_mic`, a source
// of the server's module-pipe-source that carries exactly what the board writes into its
// pipe (source_pipe.h). The board makes no sink: nothing of 内放 can become the default or
// the rescue sink, or take another program's sound.
//
//   the board's mix (as the speakers get it) ┐
//                                            ├─ mixed here (microphone_feed.h) ─> pipe ─>
//                                            clapdeck_mic
//   the default source (the voice, a record  ┘
//   stream, only while recorded)
//
// While nothing records from clapdeck_mic (the server's source-output list, followed through
// its events), nothing is written and the voice does not exist, so nothing captures the
// microphone. The first recorder makes the voice of the microphone the 内放 policy chooses
// (microphone_policy.h); the last one to leave ends it. A change of the default source while
// recorded makes it anew. The voice's stream is the board's own (pulse_voice.h): whatever
// ends the board ends it, and the microphone with it. While recorded, the writes are what
// clapdeck_mic plays at: the microphone's pace while a voice runs, the speakers' otherwise
// (no microphone, or one that stalls), so the effects never wait for the microphone. The
// speakers' stream therefore does not rest while recorded (RecordedChanged).
//
// The module carries a token of this connection's (clapdeck.token=<random>), which its
// client properties carry too, and the board's process id for people to read. It is unloaded
// when the board lets go of its output; one whose token no connected client has (a board
// that was killed: its source carries nothing, it captures nothing) is unloaded when the next
// board starts, wherever it runs, and the folder of its pipe removed. While another running
// board has its own, this one makes none, and makes its own once that one's is gone; of two
// boards started together, the one whose source got the name keeps it, and the other unloads
// its own and waits as beside a running board. A source
// named clapdeck_mic that is not a board's is another program's: it is never used or
// unloaded, and no 内放 is made. A server without module-pipe-source gets no 内放 (logged).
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
#include "microphone/microphone_feed.h"
#include "microphone/microphone_policy.h"
#include "microphone/pulse_call_return.h"
#include "microphone/pulse_voice.h"
#include "microphone/source_pipe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pulse/def.h>

struct pa_client_info;
struct pa_context;
struct pa_module_info;
struct pa_server_info;
struct pa_source_info;
struct pa_source_output_info;
struct pa_threaded_mainloop;

namespace clapdeck {

class PulseMicrophone {
public:
    static constexpr const char* kSourceName = "clapdeck_mic";
    static constexpr const char* kDescription = "欢乐音匣 内放";
    static constexpr unsigned kUnloadTimeoutMs = 500;

    // Told, on the loop's thread, when clapdeck_mic comes to be recorded or no longer is.
    struct RecordedChanged {
        void (*changed)(void* owner, bool recorded) = nullptr;
        void* owner = nullptr;
    };

    // Starts making the microphone on the server the loop's other context talks to: returns at
    // once, the rest comes through the context's callbacks. `speakersQueue`: the frames the
    // speakers' stream keeps queued.
    PulseMicrophone(pa_threaded_mainloop* loop, int rate, std::size_t speakersQueue,
        RecordedChanged recordedChanged);
    ~PulseMicrophone();
    PulseMicrophone(const PulseMicrophone&) = delete;
    PulseMicrophone& operator=(const PulseMicrophone&) = delete;

    // The frames just written to the speakers' stream, the first of them over the last
    // `replaced` frames given (written at its read pointer). Dropped while nobody records.
    void feed(const float* frames, std::size_t count, std::size_t replaced);
    // The speakers' stream keeps `frames` queued from now on: the effects reach clapdeck_mic
    // as much later, so that they come with the speakers' and a cut takes all of them back.
    void speakersQueue(std::size_t frames);

private:
    enum class Stage { Connecting, Cleaning, Loading, Ready, Waiting, Gone };
    // What one look at the server found.
    struct Scan {
        std::string defaultSource;
        std::vector<ListedSource> sources;
        int recorders = 0;
    };
    // A module of a board's kind with a token, as listed.
    struct BoardModule {
        std::uint32_t index;
        std::string token;
        std::string owner;
        std::string pipe;
    };
    static constexpr int kMaxLooksAgain = 3;

    // Making it: connect, clean up after dead boards, load the module, open its pipe.
    static void onContextState(pa_context* c, void* self);
    void clean();
    static void onClientListed(pa_context* c, const pa_client_info* info, int eol, void* self);
    static void onModuleListed(pa_context* c, const pa_module_info* info, int eol, void* self);
    void takeStock(const pa_module_info& info);
    void sortBoardModules();
    void checkName(pa_context* c);
    void noteOtherBoard(const pa_source_info* info);
    bool lookAgain();
    static void onSourceNameLooked(pa_context* c, const pa_source_info* info, int eol, void* self);
    void unloadStale();
    void loadSource();
    static void onSourceLoaded(pa_context* c, std::uint32_t index, void* self);
    static void onOwnSourceLooked(pa_context* c, const pa_source_info* info, int eol, void* self);
    void becomeReady();
    void subscribe();
    void waitForOtherBoard();

    // Following the server: who records, which microphone.
    static void onEvent(
        pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void onVoicePiece(void* self, const float* frames, std::size_t count);
    static void onVoiceLost(void* self);
    static void onFeedWrite(void* self, const float* frames, std::size_t count);
    void refresh();
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onSourceListed(pa_context* c, const pa_source_info* info, int eol, void* self);
    static void onRecorderListed(
        pa_context* c, const pa_source_output_info* info, int eol, void* self);
    void finishScan(bool ok);
    void reconcile(bool recorded, const std::string& chosen);
    void setRecorded(bool recorded);
    void updateVoice(const std::string& source);
    void dropVoice();

    void unloadModule();
    void giveUp(const char* why);

    DeferredLog m_log; // everything here runs on the thread that feeds the speakers
    pa_threaded_mainloop* m_loop;
    int m_rate;
    RecordedChanged m_recordedChanged;
    std::string m_runtimeFolder; // where the pipes' folders are made
    std::string m_token; // this connection's, random
    std::string m_owner; // "clapdeck.owner=<pid> clapdeck.token=<token>", in the module
    MicrophonePolicy m_policy;
    PulseCallReturn m_callReturn; // gives back the recorders a board before this one had
    std::vector<BoardModule> m_boardModules; // listed, not sorted yet
    std::vector<std::uint32_t> m_stale; // modules of boards that no longer run
    std::vector<std::string> m_stalePipes; // and their pipes
    std::vector<std::string> m_liveTokens; // of the other boards connected now
    std::vector<std::uint32_t> m_otherModules; // a running board's
    std::string m_otherBoard; // that board's process id
    Scan m_scan;
    pa_context* m_context = nullptr;
    std::unique_ptr<SourcePipe> m_pipe;
    MicrophoneFeed m_feed;
    std::unique_ptr<PulseVoice> m_voice;
    std::string m_lostSource; // a microphone whose voice ended: not tried again until the
                              // server's sources or defaults change
    Stage m_stage = Stage::Connecting;
    std::uint32_t m_sourceModule;
    std::uint32_t m_sourceIndex; // clapdeck_mic's index on the server
    int m_loadsAsked = 0; // modules whose loading is not answered yet
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    bool m_reconciledOnce = false;
    bool m_nameTaken = false; // a source of our name is there, not a board's
    bool m_nameBoards = false; // and it carries another board's token
    int m_looksAgain = 0; // for a source of our name another board made
    bool m_saidWaiting = false; // that another board's is there: said, and followed
    bool m_cleanAgain = false; // something went while the server was looked at
};

} // namespace clapdeck
