// Keeps the server's stream-restore table (module-stream-restore) as it was across the moves
// the board makes on the host's behalf.
//
// A stream moved through the protocol has its new device saved as the choice of its program
// (the table is keyed by role or program, not by stream, and the stream names its key in
// module-stream-restore.id), so every later recording of that program would go to the device
// too: one call given 内放 back would send all of that program's recordings to 内放 from then
// on. The guard reads the table before the moves and again once they are answered, and puts
// back the entries of the moved streams alone, and only those that still name the device the
// moves wrote: an entry a move made is deleted, one it changed has its device written back.
// Whatever else changed meanwhile (another program's entries, the host's choices since) is
// left as it is. The moved streams themselves stay where they were sent.
//
// An entry written back keeps the volume and mute it holds now. The protocol cannot write an
// entry without a mute: one that had none saved is written with the mute the server reads for
// it (off), which is also what a new stream of that program starts with when none is saved.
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

// What puts back the entries `moved` (the keys of the streams moved to `device`) after the
// moves: the entries to write back and the names to delete. An entry counts only while it
// names `device` and did not before: one that names another device now, or none, or is gone,
// was changed after the move by someone else.
struct RestoreChanges {
    std::vector<RestoreEntry> writeBack;
    std::vector<std::string> remove;
};
[[nodiscard]] RestoreChanges restoreChanges(const std::vector<RestoreEntry>& before,
    const std::vector<RestoreEntry>& after, const std::vector<std::string>& moved,
    const std::string& device);

class PulseRestoreGuard {
public:
    using Ready = void (*)(pa_context* c, void* owner);

    // Reads the table before the streams whose keys are `moved` go to `device`, then calls
    // `ready` (also when there is no table).
    void before(pa_context* c, std::vector<std::string> moved, std::string device, Ready ready,
        void* owner);
    // Once the moves are answered: reads the table again, puts back what they changed, then
    // calls `done` (its requests are asked by then, so a later read sees them done).
    void after(pa_context* c, Ready done);

private:
    static void onBeforeRead(
        pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* self);
    static void onAfterRead(
        pa_context* c, const pa_ext_stream_restore_info* info, int eol, void* self);
    void putBack(pa_context* c);

    Ready m_ready = nullptr;
    Ready m_done = nullptr;
    void* m_owner = nullptr;
    bool m_table = false; // the server has one
    std::vector<std::string> m_moved;
    std::string m_device;
    std::vector<RestoreEntry> m_before;
    std::vector<RestoreEntry> m_after;
};

} // namespace clapdeck
