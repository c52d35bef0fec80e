// A call keeps 内放 across a board restart on PulseAudio (and pipewire-pulse).
//
// While the board's clapdeck_mic is recorded, the board keeps its recorders on record in a file
// of its own (kept_recorders.h, runtime_file.h), rewritten whenever they change. When its
// source goes, however the board ended, the server moves them to the default source. The next
// board that makes clapdeck_mic reads the record before it writes its own, and moves back those
// the server still has under the same identity, on the default source (the server's answer for
// them, not a choice of the host's). The host's choices stand: a recorder sent elsewhere is not
// touched, nor is one that never recorded clapdeck_mic, and what the server's stream-restore
// table says of each program is left as it was (pulse_restore_guard.h).
//
// Threads: every call holds the main loop's lock, on the loop's thread (the microphone's scan);
// the answers come there too. Its requests run on the microphone's context, which outlives it.
#pragma once

#include "common/engine_log.h"
#include "microphone/kept_recorders.h"
#include "microphone/pulse_restore_guard.h"
#include "microphone/runtime_file.h"

#include <cstdint>
#include <optional>
#include <vector>

struct pa_context;
struct pa_server_info;
struct pa_source_info;
struct pa_source_output_info;

namespace clapdeck {

class PulseCallReturn {
public:
    static constexpr const char* kFileName = "pulse-recorders";

    // For the source named `sourceName`; lines go to `log`, which outlives this object.
    PulseCallReturn(DeferredLog& log, const char* sourceName, std::string runtimeDir = {});

    // The board's source is listed with `index`: the first time, the recorders on record are
    // given back; from then on its recorders are kept on record.
    void sourceListed(pa_context* context, std::uint32_t index);
    // The source outputs of one look at the server, one call each, then its end.
    void recorderListed(const pa_source_output_info& info);
    void scanEnded(bool ok);

private:
    enum class Step { Waiting, GivingBack, Keeping };

    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onDefaultLooked(pa_context* c, const pa_source_info* info, int eol, void* self);
    static void onOutputListed(
        pa_context* c, const pa_source_output_info* info, int eol, void* self);
    void giveBack(pa_context* c);
    static void onTableRead(pa_context* c, void* self);
    static void onMoved(pa_context* c, int success, void* self);
    void keep(const std::vector<KeptRecorder>& recorders);

    DeferredLog& m_log;
    const char* m_sourceName;
    RuntimeFile m_file;
    Step m_step = Step::Waiting;
    std::uint32_t m_sourceIndex;
    std::uint32_t m_cookie = 0;
    std::uint32_t m_rescueSource; // the default source when the board's source was made
    std::optional<KeptRecorders> m_previous; // the record a board before this one left
    std::vector<ListedRecorder> m_listed; // the server's recorders, for the give-back
    std::vector<std::uint32_t> m_back; // the recorders being sent back
    PulseRestoreGuard m_restoreGuard;
    std::vector<KeptRecorder> m_scanned; // on the board's source, in the look under way
    std::optional<std::vector<KeptRecorder>> m_kept; // as last written
    bool m_writeFailed = false;
};

} // namespace clapdeck
