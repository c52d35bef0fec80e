// Where the mix goes. An output pulls frames from the mixer on its own audio thread from
// open() until close().
//
// Lifecycle: open() once; healthy() and reopen() may then be polled from the engine's
// thread; close() from the thread that opened it, after the engine's thread has stopped.
#pragma once

namespace clapdeck {

class Mixer;

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Opens the default device at `rate` Hz, stereo, and starts pulling (silence included,
    // for the whole run). False when no device or sound server can be had.
    virtual bool open(Mixer& mixer, int rate) = 0;
    virtual void close() = 0;
    // False once the device or the sound server has gone away.
    [[nodiscard]] virtual bool healthy() = 0;
    // One attempt to open the default device again after it went away.
    virtual bool reopen() = 0;
};

} // namespace clapdeck
