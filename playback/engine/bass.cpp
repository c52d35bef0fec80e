// The engine calls, over one process-wide engine. It plays natively through a PipeWire daemon
// when one answers, else through a PulseAudio-protocol server (PulseAudio, or
// pipewire-pulse), else through SDL2 (output_choice.h); on the first two it also offers 内放.
//
// SDL_AUDIODRIVER set (the user's own choice of SDL driver; tests use SDL's disk and dummy
// drivers) means SDL2 alone.
#include "bass.h"

#include "engine/engine.h"
#include "outputs/output_choice.h"
#include "outputs/process_environment.h"

#include <new>

namespace {

clapdeck::Engine& engine()
{
    static clapdeck::Engine instance(clapdeck::makeOutput(clapdeck::OutputChoice::Preferred));
    return instance;
}

} // namespace

extern "C" {

DWORD BASS_GetVersion()
{
    return (BASSVERSION << 16) | 0x0001;
}

BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*clsid*/)
{
    if (device != -1) // only the default device is offered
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

void clapdeck::expectPlay(const char* path)
{
    engine().expectPlay(path);
}

void clapdeck::prepareEngineEnvironment()
{
    prepareOutputEnvironment();
}

void clapdeck::prepareOutput(DWORD freq)
{
    engine().prepare(freq != 0 ? static_cast<int>(freq) : 44100);
}
