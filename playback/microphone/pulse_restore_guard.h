// Keeps the server's stream-restore table (module-stream-restore) as it was across the moves
// the board makes on the host's behalf.
//
// A stream moved through the protocol has its new device saved as the choice of its program
// (the table is keyed by role or program, not by stream), so every later recording of that
// program would go to the device too: one call given 内放 back would send all of that program's
// recordings to 内放 from then on. The guard reads the table before the moves and again once
// they are answered, and puts back what changed: an entry the moves made is deleted, one they
// changed is written back as it was. The moved streams themselves stay where they were sent.
//
// Without the module (or its protocol extension) there is nothing to keep: the moves go ahead.
//
// Threads: every call holds the main loop's lock; the answers come on the loop's thread.
#pragma once

#include <pulse/channelmap.h>
#include <pulse/volume.h>

#include <string>
#include <vector>

struct pa_context;
struct pa_ext_stream_restore_info;

namespace clapdeck {

// One entry of the table, copied out of libpulse's answer.
struct RestoreEntry {
    std::string name; // e.g. "source-output-by-application-name:parec"
    std::string device;
    pa_channel_map channelMap{};
    pa_cvolume volume{};
    int mute = 0;
};

// What puts `after` back to `before`: the entries to write back (from `before`) and the names
// to delete (entries `before` did not have). Only entries whose device changed count: a volume
// the host set meanwhile is the host's.
struct RestoreChanges {
    std::vector<RestoreEntry> writeBack;
    std::vector<std::string> remove;
};
[[nodiscard]] RestoreChanges restoreChanges(
    const std::vector<RestoreEntry>& before, const std::vector<RestoreEntry>& after);

class PulseRestoreGuard {
public:
    using Ready = void (*)(pa_context* c, void* owner);

    // Reads the table, then calls `ready` (also when there is no table).
    void before(pa_context* c, Ready ready, void* owner);
    // Once the moves are answered: reads the table again and puts back what they changed.
    void after(pa_context* c);

private:
    static void onBeforeRead(
        pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* self);
    static void onAfterRead(
        pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* self);
    void putBack(pa_context* c);

    Ready m_ready = nullptr;
    void* m_owner = nullptr;
    bool m_table = false; // the server has one
    std::vector<RestoreEntry> m_before;
    std::vector<RestoreEntry> m_after;
};

} // namespace clapdeck
