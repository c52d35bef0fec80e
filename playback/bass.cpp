// The engine calls, over one process-wide engine that plays through SDL2.
#include "bass.h"

#include "engine.h"
#include "sdl_output.h"

namespace {

clapdeck::Engine& engine()
{
    static clapdeck::Engine instance(std::make_unique<clapdeck::SdlOutput>());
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
    return engine().createStream(static_cast<const char*>(file));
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
