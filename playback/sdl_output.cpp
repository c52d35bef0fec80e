#include "sdl_output.h"

#include "mixer.h"

#include <cstdlib>
#include <cstring>

namespace clapdeck {

namespace {

void nameTheStream()
{
    // Hints set here give way to the user's own environment (SDL_AUDIODRIVER etc.).
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "pipewire,pulseaudio,alsa");
    SDL_SetHint(SDL_HINT_APP_NAME, "欢乐音匣");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "欢乐音匣");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Sound effects");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, "Production");
    // SDL's audio thread asks for time-critical priority; with this it asks for real-time
    // (directly or through RealtimeKit), as the other outputs' threads do.
    SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    // SDL's PulseAudio backend sets no role of its own; libpulse reads it from here. Set
    // once, before the audio subsystem starts, and never when the user has set it.
    ::setenv( // NOLINT(concurrency-mt-unsafe)
        "PULSE_PROP", "media.role=production application.icon_name=clapdeck", 0);
}

} // namespace

bool SdlOutput::open(Mixer& mixer, int rate)
{
    if (m_subsystem)
        return false;
    nameTheStream();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return false;
    m_subsystem = true;
    m_mixer = &mixer;
    m_rate = rate;
    if (!openDevice()) {
        close();
        return false;
    }
    return true;
}

bool SdlOutput::openDevice()
{
    SDL_AudioSpec want{};
    want.freq = m_rate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = kBufferFrames;
    want.callback = &SdlOutput::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts if the device differs, so the callback always
    // renders float stereo at the engine's rate.
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_device == 0)
        return false;
    SDL_PauseAudioDevice(m_device, 0);
    return true;
}

void SdlOutput::close()
{
    if (m_device != 0) {
        SDL_CloseAudioDevice(m_device); // waits for a running callback to return
        m_device = 0;
    }
    if (m_subsystem) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_subsystem = false;
    }
}

bool SdlOutput::healthy()
{
    return m_device != 0 && SDL_GetAudioDeviceStatus(m_device) != SDL_AUDIO_STOPPED;
}

bool SdlOutput::reopen()
{
    if (!m_subsystem)
        return false;
    if (m_device != 0) {
        SDL_CloseAudioDevice(m_device);
        m_device = 0;
    }
    return openDevice();
}

void SdlOutput::callback(void* user, Uint8* stream, int len)
{
    auto* self = static_cast<SdlOutput*>(user);
    auto* out = reinterpret_cast<float*>(stream);
    const int frames = len / static_cast<int>(2 * sizeof(float));
    std::memset(stream, 0, static_cast<std::size_t>(len));
    self->m_mixer->render(out, frames);
}

} // namespace clapdeck
