// The engine calls, over one process-wide engine. It plays through a PulseAudio-protocol
// server (PulseAudio, or pipewire-pulse) when one answers, and through SDL2 otherwise.
//
// SDL_AUDIODRIVER set (the user's own choice of SDL driver; tests use SDL's disk and dummy
// drivers) means SDL2 alone. Probes and benchmarks may force one output with forceOutput().
#include "bass.h"

#include "bass_engine.h"
#include "engine.h"
#include "pulse_output.h"
#include "sdl_output.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace clapdeck {

namespace {

const char* g_forcedOutput = nullptr; // "sdl", "pulse", or null: the usual choice

// Chooses the output when the engine opens it, and stays with that choice for the run.
class PreferredOutput final : public AudioOutput {
public:
    bool open(Mixer& mixer, int rate) override
    {
        const char* forced = g_forcedOutput;
        // Read once, on the thread that opens the engine; nothing of ours writes it.
        const bool sdlOnly
            = std::getenv("SDL_AUDIODRIVER") != nullptr // NOLINT(concurrency-mt-unsafe)
            || (forced != nullptr && std::strcmp(forced, "sdl") == 0);
        const bool pulseOnly = !sdlOnly && forced != nullptr && std::strcmp(forced, "pulse") == 0;
        if (!sdlOnly) {
            m_active = std::make_unique<PulseOutput>();
            if (m_active->open(mixer, rate))
                return true;
            m_active.reset();
            if (pulseOnly)
                return false;
        }
        m_active = std::make_unique<SdlOutput>();
        if (m_active->open(mixer, rate))
            return true;
        m_active.reset();
        return false;
    }
    void close() override
    {
        if (m_active)
            m_active->close();
        m_active.reset();
    }
    bool healthy() override { return m_active && m_active->healthy(); }
    bool reopen() override { return m_active && m_active->reopen(); }
    bool start(Mixer& mixer, Voice& voice) override
    {
        return m_active ? m_active->start(mixer, voice) : AudioOutput::start(mixer, voice);
    }
    [[nodiscard]] const char* name() const override { return m_active ? m_active->name() : "none"; }
    [[nodiscard]] std::uint64_t underruns() const override
    {
        return m_active ? m_active->underruns() : 0;
    }

private:
    std::unique_ptr<AudioOutput> m_active;
};

} // namespace

Engine& processEngine()
{
    static Engine instance(std::make_unique<PreferredOutput>());
    return instance;
}

void forceOutput(const char* name)
{
    g_forcedOutput = name;
}

} // namespace clapdeck

namespace {

clapdeck::Engine& engine()
{
    return clapdeck::processEngine();
}

} // namespace

extern "C" {

DWORD BASS_GetVersion()
{
    return (BASSVERSION << 16) | 0x0001;
}

BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*clsid*/)
{
    if (device != -1 && device != 1) // only the default device is offered
        return FALSE;
    return engine().init(freq != 0 ? static_cast<int>(freq) : 44100) ? TRUE : FALSE;
}

BOOL BASS_Free()
{
    if (!engine().running())
        return FALSE;
    engine().free();
    return TRUE;
}

HSTREAM BASS_StreamCreateFile(
    BOOL mem, const void* file, QWORD offset, QWORD length, DWORD /*flags*/)
{
    if (mem || offset != 0 || length != 0) // only whole files on disk are offered
        return 0;
    try {
        return engine().createStream(static_cast<const char*>(file));
    } catch (const std::bad_alloc&) {
        return 0; // out of memory: no stream, as for any file that cannot be opened
    }
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL /*restart*/)
{
    return engine().play(handle) ? TRUE : FALSE;
}

BOOL BASS_ChannelPause(DWORD handle)
{
    return engine().pause(handle) ? TRUE : FALSE;
}

BOOL BASS_ChannelStop(DWORD handle)
{
    return engine().stop(handle) ? TRUE : FALSE;
}

DWORD BASS_ChannelIsActive(DWORD handle)
{
    return static_cast<DWORD>(engine().activeState(handle));
}

BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    if (attrib != BASS_ATTRIB_VOL)
        return FALSE;
    return engine().setVolume(handle, value) ? TRUE : FALSE;
}

} // extern "C"
