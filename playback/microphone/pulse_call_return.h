// Calls keep 内放 on PulseAudio: across a board restart, and when a microphone comes while
// clapdeck_mic is the default source.
//
// A recorder that comes to clapdeck_mic while it is not the default source chose it; the
// board follows those (kept_recorders.h) and keeps them on record in a file of its own
// (runtime_file.h), rewritten whenever they change, and read when the board starts, both on a
// thread of its own (background_write.h), never on the loop that feeds the speakers.
//
// When the board's source goes, however the board ended, the server moves its recorders to
// the default source. The next board that makes clapdeck_mic reads the record before it
// writes its own, and sends back those the server still has under the same identity, on the
// default source (the server's answer for them, not a choice of the host's).
//
// With no microphone, clapdeck_mic is the default source (PulseAudio prefers any source to a
// monitor); when a microphone comes, the server moves all of its recorders to it, calls that
// chose clapdeck_mic too. The board sends back those that chose it; the others followed the
// default and stay with it.
//
// Not on pipewire-pulse, where the session manager would keep each move as the program's
// choice.
//
// The host's choices stand: a recorder sent elsewhere is not touched, nor is one that never
// chose clapdeck_mic, and what the server's stream-restore table says of each program is left
// as it was (pulse_restore_guard.h).
//
// Threads: every call holds the main loop's lock, on the loop's thread (the microphone's scan);
// the answers come there too. Its requests run on the microphone's context, which outlives it.
#pragma once

#include "common/engine_log.h"
#include "microphone/background_write.h"
#include "microphone/kept_recorders.h"
#include "microphone/pulse_restore_guard.h"
#include "microphone/runtime_file.h"
#include "microphone/send_back_queue.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop_api;
struct pa_server_info;
struct pa_source_info;
struct pa_source_output_info;
struct pa_time_event;
struct timeval;

namespace clapdeck {

class PulseCallReturn {
public:
    static constexpr const char* kFileName = "pulse-recorders";

    // For the source named `sourceName`, on the loop of `api`; lines go to `log`, which
    // outlives this object.
    PulseCallReturn(DeferredLog& log, const char* sourceName, pa_mainloop_api* api,
        std::string runtimeDir = {});
    ~PulseCallReturn();
    PulseCallReturn(const PulseCallReturn&) = delete;
    PulseCallReturn& operator=(const PulseCallReturn&) = delete;

    // One look at the server, in the order the microphone's scan makes it: the server, each
    // source, each source output, the end. The first time the board's source is listed, the
    // record of the board before this one is read, and the recorders on it are given back.
    void serverListed(const pa_server_info& info);
    void sourceListed(pa_context* context, const pa_source_info& info);
    void recorderListed(const pa_source_output_info& info);
    void scanEnded(bool ok);

private:
    enum class Step { Waiting, GivingBack, Following, Off };

    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onDefaultLooked(pa_context* c, const pa_source_info* info, int eol, void* self);
    static void onOutputListed(
        pa_context* c, const pa_source_output_info* info, int eol, void* self);
    void giveBack(pa_context* c);
    void follow(RecorderLook look, std::map<std::uint32_t, std::string> keys);
    bool recordRead();
    static void onRecordWait(
        pa_mainloop_api* api, pa_time_event* event, const timeval* when, void* self);
    void sendBack(pa_context* c, const std::vector<std::uint32_t>& indexes);
    void startBatch(pa_context* c);
    static void onTableRead(pa_context* c, void* self);
    static void onLookedAgain(
        pa_context* c, const pa_source_output_info* info, int eol, void* self);
    void moveStillThere(pa_context* c);
    static void onMoved(pa_context* c, int success, void* self);
    static void onTablePutBack(pa_context* c, void* self);
    void keep(const std::vector<KeptRecorder>& recorders);

    DeferredLog& m_log;
    const char* m_sourceName;
    pa_mainloop_api* m_api;
    pa_time_event* m_recordWait = nullptr; // for the record's read, not over yet at the give-back
    Step m_step = Step::Waiting;
    pa_context* m_context = nullptr;
    std::uint32_t m_sourceIndex;
    std::uint32_t m_cookie = 0;
    std::optional<KeptRecorders> m_previous; // the record a board before this one left
    RecorderLook m_start; // the server when the board's source was made
    std::string m_lookDefault; // the default source's name, in the look under way
    RecorderLook m_look; // under way
    RecorderLook m_lastLook;
    bool m_startListed = false; // the look at the start is over
    std::optional<RecorderLook> m_heldLook; // a later one, while the give-back waits
    std::map<std::uint32_t, std::string> m_heldKeys;
    std::vector<KeptRecorder> m_chosen;
    std::map<std::uint32_t, std::string> m_restoreKeys; // by index, as last listed
    std::map<std::uint32_t, std::string> m_lookKeys; // in the look under way
    SendBackQueue m_sendBacks;
    std::vector<SendBack> m_moving; // the batch under way
    std::size_t m_lookingAgain = 0; // its recorders' lookups not answered yet
    std::vector<std::uint32_t> m_stillThere; // of those, on the source they were sent from
    PulseRestoreGuard m_restoreGuard;
    std::optional<std::vector<KeptRecorder>> m_kept; // as last posted
    BackgroundWrite m_writer; // last: ends (writing what is pending) before the rest goes
};

} // namespace clapdeck
