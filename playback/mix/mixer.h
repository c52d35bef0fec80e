// The mixer: sums the playing voices into the output buffer. render() is what the output's
// audio callback calls; tests call it directly.
//
// Threads: voice commands come from the UI thread; attach() from the UI thread, or from an
// output's own thread holding what keeps the audio thread out (libpulse's main loop, handing
// on a voice the UI thread passed it). render() runs on the output's
// audio thread and only reads atomics and decoded memory: no allocation, no locks, no I/O. An
// output that starts a new voice itself (AudioOutput::start) may also call render() and
// cutStopping() from the caller's thread, provided it holds what keeps its audio thread out
// (libpulse's main-loop lock): "the audio thread" below means whichever thread renders.
// A voice leaves the mixer by itself (stopped after its ramp, or played to its end); the
// mixer marks it retired as its very last access, after which others may free it.
#pragma once

#include "mix/voice.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace clapdeck {

class Mixer {
public:
    static constexpr std::size_t kMaxVoices = 32;
    // Length of the pause, resume and stop ramps: 4 ms at 48 kHz, 4.4 ms at 44.1 kHz.
    static constexpr int kRampFrames = 192;

    // Hands a voice to the audio thread. False when every slot is taken.
    // Thread: the UI thread, or an output's own thread holding what keeps the audio thread out
    // (see above); one at a time. Never blocks.
    bool attach(Voice* voice);

    // Mixes `frames` stereo frames into `out` (interleaved), which the caller has zeroed or
    // filled. Safe to call with no voices. With `only`, mixes that voice alone (an output
    // that writes a new voice over what it has already queued).
    // Thread: the audio thread (see above). Never blocks, allocates or does I/O.
    void render(float* out, int frames, const Voice* only = nullptr);

    // For an output that replaces what it has queued with a fade of it: when every attached
    // voice other than `except` is being stopped, silences them at once (they take no second
    // ramp and leave at the next render) and returns true; otherwise changes nothing. Only
    // on the thread that calls render(), or while render() cannot run.
    bool cutStopping(const Voice* except);

    // True when no voice is attached (any thread; a snapshot).
    [[nodiscard]] bool empty() const;
    // True when attach() would find a free slot (any thread; a snapshot: only attach() takes
    // slots, so it stays true until the next attach()).
    [[nodiscard]] bool hasRoom() const;

    // While held, render() leaves every voice where it is (the output has gone away).
    // Thread: any (the engine's decoder thread). Never blocks.
    void setHeld(bool held) { m_held.store(held, std::memory_order_relaxed); }

    // Forgets every voice. Thread: the engine's owner, once render() can no longer run.
    void clear();

private:
    // True when the voice has finished: stopped after its ramp, or played to its end.
    bool mixVoice(Voice& v, float* out, int frames);

    std::array<std::atomic<Voice*>, kMaxVoices> m_slots{};
    std::atomic<bool> m_held{false};
};

} // namespace clapdeck
