#include "outputs/sdl_output.h"

#include "mix/mixer.h"
#include "outputs/sdl_library.h"

#include <cstring>

#include <unistd.h>

namespace clapdeck {

namespace {

void nameTheStream(const SdlLibrary& sdl)
{
    // Hints set here give way to the user's own environment (SDL_AUDIODRIVER etc.).
    sdl.setHint(SDL_HINT_AUDIODRIVER, "pipewire,pulseaudio,alsa");
    sdl.setHint(SDL_HINT_APP_NAME, "欢乐音匣");
    sdl.setHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "欢乐音匣");
    sdl.setHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Sound effects");
    sdl.setHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, "Production");
    // SDL's audio thread asks for time-critical priority; with this it asks RealtimeKit for
    // real-time (tick() asks directly where RealtimeKit is not there).
    sdl.setHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    // SDL's PulseAudio driver sets no role of its own: libpulse reads it from PULSE_PROP,
    // which main() put into the environment before any thread ran (process_environment.h).
}

} // namespace

bool SdlOutput::open(Mixer& mixer, int rate)
{
    if (m_subsystem)
        return false;
    m_sdl = sdlLibrary();
    if (m_sdl == nullptr)
        return false;
    nameTheStream(*m_sdl);
    if (m_sdl->initSubSystem(SDL_INIT_AUDIO) != 0)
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
    m_audioThread.store(0, std::memory_order_relaxed); // a new device brings a new thread
    m_realtimeAsked = false;
    m_device = m_sdl->openAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_device == 0)
        return false;
    m_sdl->pauseAudioDevice(m_device, 0);
    return true;
}

void SdlOutput::close()
{
    if (m_device != 0) {
        m_sdl->closeAudioDevice(m_device); // waits for a running callback to return
        m_device = 0;
    }
    if (m_subsystem) {
        m_sdl->quitSubSystem(SDL_INIT_AUDIO);
        m_subsystem = false;
    }
    m_realtime.wait();
}

bool SdlOutput::healthy()
{
    return m_device != 0 && m_sdl->getAudioDeviceStatus(m_device) != SDL_AUDIO_STOPPED;
}

void SdlOutput::tick()
{
    const int audioThread = m_audioThread.load(std::memory_order_acquire);
    if (audioThread != 0 && !m_realtimeAsked) {
        m_realtimeAsked = true;
        m_realtime.ask(audioThread, "SDL's audio thread");
    }
}

bool SdlOutput::reopen()
{
    if (!m_subsystem)
        return false;
    if (m_device != 0) {
        m_sdl->closeAudioDevice(m_device);
        m_device = 0;
    }
    return openDevice();
}

void SdlOutput::callback(void* user, Uint8* stream, int len)
{
    auto* self = static_cast<SdlOutput*>(user);
    if (self->m_audioThread.load(std::memory_order_relaxed) == 0)
        self->m_audioThread.store(static_cast<int>(::gettid()), std::memory_order_release);
    auto* out = reinterpret_cast<float*>(stream);
    const int frames = len / static_cast<int>(2 * sizeof(float));
    std::memset(stream, 0, static_cast<std::size_t>(len));
    self->m_mixer->render(out, frames);
}

} // namespace clapdeck
