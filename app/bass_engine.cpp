/*
 * Connects the EngineCalls interface to the BASS library, passing arguments and results through
 * unchanged. The adapter holds no state, so one shared object serves every caller of bassEngine().
 */
#include "engine_calls.h"

namespace clapdeck {

namespace {

// Each call goes to the bass.h function of its name.
class BassEngine final : public EngineCalls {
public:
    DWORD getVersion() override { return BASS_GetVersion(); }
    BOOL init(int device, DWORD freq, DWORD flags, void* win, const void* clsid) override
    {
        return BASS_Init(device, freq, flags, win, clsid);
    }
    BOOL free() override { return BASS_Free(); }
    HSTREAM streamCreateFile(
        BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) override
    {
        return BASS_StreamCreateFile(mem, file, offset, length, flags);
    }
    BOOL channelPlay(DWORD handle, BOOL restart) override
    {
        return BASS_ChannelPlay(handle, restart);
    }
    BOOL channelPause(DWORD handle) override { return BASS_ChannelPause(handle); }
    BOOL channelStop(DWORD handle) override { return BASS_ChannelStop(handle); }
    DWORD channelIsActive(DWORD handle) override { return BASS_ChannelIsActive(handle); }
    BOOL channelSetAttribute(DWORD handle, DWORD attrib, float value) override
    {
        return BASS_ChannelSetAttribute(handle, attrib, value);
    }
    // The qualified name is needed: a plain expectPlay(path) would find this member and call
    // itself without end.
    void expectPlay(const char* path) override { clapdeck::expectPlay(path); }
};

} // namespace

EngineCalls& bassEngine()
{
    // Made on the first call, with initialization that C++ keeps thread-safe, and alive until the
    // program exits, so callers may keep the reference but do not own it.
    static BassEngine engine;
    return engine;
}

} // namespace clapdeck
