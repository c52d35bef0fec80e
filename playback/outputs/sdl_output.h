// The SDL2 output: callback mode, float stereo, a 512-frame buffer, opened once and kept
// running with silence so the sound server never suspends the sink under a first click.
//
// Real-time priority: SDL's audio thread asks for it through RealtimeKit alone; tick() asks
// once more, directly where the process may (as the other outputs' threads do), for the
// thread the callback names.
//
// Threads: open() and close() on the engine owner's thread, healthy(), tick() and reopen() on
// the engine's decoder thread; SDL's audio thread runs the callback, which only renders the
// mixer into SDL's buffer. New voices go to the mixer without SDL's lock (AudioOutput::start) and
// are heard from the next callback.
#pragma once

#include "outputs/audio_output.h"
#include "outputs/realtime.h"

#include <SDL.h>

#include <atomic>

namespace clapdeck {

struct SdlLibrary;

class SdlOutput final : public AudioOutput {
public:
    static constexpr int kBufferFrames = 512;

    ~SdlOutput() override { close(); }
    bool open(Mixer& mixer, int rate) override;
    void close() override;
    bool healthy() override;
    // Asks for real-time priority for SDL's audio thread once the callback has run there.
    void tick() override;
    bool reopen() override;
    [[nodiscard]] const char* name() const override { return "sdl"; }

private:
    static void callback(void* user, Uint8* stream, int len);
    bool openDevice();

    const SdlLibrary* m_sdl = nullptr; // loaded by open()
    Mixer* m_mixer = nullptr;
    int m_rate = 0;
    SDL_AudioDeviceID m_device = 0;
    bool m_subsystem = false;
    std::atomic<int> m_audioThread{0}; // the kernel id of the thread that runs the callback
    bool m_realtimeAsked = false; // the decoder thread's
    RealtimeRequest m_realtime; // asked on the decoder thread, waited for in close()
};

} // namespace clapdeck
