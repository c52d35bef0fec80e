// Where the mix goes. An output pulls frames from the mixer on its own audio thread from
// open() until close().
//
// Lifecycle: open() once, then the rest, then close(); each method below says which thread
// calls it and whether it may block. Only start() and wake() must never wait for the sound
// server; the others may.
#pragma once

#include <cstdint>

namespace clapdeck {

class Mixer;
struct Voice;

// Each method's note says which thread may call it ("Thread:") and whether it may block.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Opens the default device at `rate` Hz, stereo, and starts pulling (silence included,
    // for the whole run). False when no device or sound server can be had. An output whose
    // server would otherwise convert the rate on its real-time path may run at the server's
    // own rate instead; rate() then says which.
    // Thread: any one, before every other call (the engine may open it on a thread of its own
    // and waits for that). Blocks: up to the output's connection timeout.
    virtual bool open(Mixer& mixer, int rate) = 0;
    // Stops pulling; the mixer is no longer rendered once it returns.
    // Thread: the engine's owner, once the decoder thread has stopped. Blocks: until the
    // audio thread has left its callback, and up to a second for a real-time request.
    virtual void close() = 0;
    // False once the device or the sound server has gone away. A query: changes nothing.
    // Thread: the decoder thread. Never blocks.
    [[nodiscard]] virtual bool healthy() = 0;
    // Housekeeping, every few tens of milliseconds, before healthy(): an output that rests
    // after a silence, or watches its server's cycle, does it here.
    // Thread: the decoder thread. Blocks: for a moment, on the output's loop lock.
    virtual void tick() { }
    // One attempt to open the default device again after it went away.
    // Thread: the decoder thread. Blocks: up to the output's connection timeout.
    virtual bool reopen() = 0;

    // Hands a voice that starts from its beginning to the mixer. False when the mixer has no
    // room. An output that can make it heard sooner than behind what it has already queued
    // does so here.
    // Thread: the engine's caller (the UI thread). Never waits for the sound server; may take
    // the output's loop lock for a moment where a voice is already waiting for its thread.
    virtual bool start(Mixer& mixer, Voice& voice);

    // The user is about to play (the pointer reached an effect, a button went down): an
    // output that rests while nothing plays gets ready now.
    // Thread: the engine's caller, and the decoder thread (from tick()). Cheap when awake;
    // resting, takes the loop lock for a moment and never waits for the sound server.
    virtual void wake() { }

    // The rate the mixer is pulled at since open(): 0 when it is the rate open() was given.
    // Thread: any, after open(). Never blocks.
    [[nodiscard]] virtual int rate() const { return 0; }

    // For benchmarks: what the output is, how often the sound server ran dry, and how many
    // frames the server took in its last cycle (0 where it does not say).
    // Thread: any. Never block.
    [[nodiscard]] virtual const char* name() const { return "output"; }
    [[nodiscard]] virtual std::uint64_t underruns() const { return 0; }
    [[nodiscard]] virtual std::uint32_t cycleFrames() const { return 0; }
};

} // namespace clapdeck
