// The SDL2 output: callback mode, float stereo, a 512-frame buffer, opened once and kept
// running with silence so the sound server never suspends the sink under a first click.
#pragma once

#include "audio_output.h"

#include <SDL.h>

namespace clapdeck {

class SdlOutput final : public AudioOutput {
public:
    static constexpr int kBufferFrames = 512;

    ~SdlOutput() override { close(); }
    bool open(Mixer& mixer, int rate) override;
    void close() override;
    bool healthy() override;
    bool reopen() override;
    [[nodiscard]] const char* name() const override { return "sdl"; }

private:
    static void callback(void* user, Uint8* stream, int len);
    bool openDevice();

    Mixer* m_mixer = nullptr;
    int m_rate = 0;
    SDL_AudioDeviceID m_device = 0;
    bool m_subsystem = false;
};

} // namespace clapdeck
