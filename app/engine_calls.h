// The seam between the playback controller and the audio engine.
//
// Threads: UI thread only, like the engine calls themselves.
#pragma once

#include "bass.h"

namespace clapdeck {

// The engine calls the controller makes, each as bass.h names and types it. The board's is
// bassEngine(); a test's keeps what it was asked and answers as it is told, in state of its own.
class EngineCalls {
public:
    EngineCalls() = default;
    EngineCalls(const EngineCalls&) = delete;
    EngineCalls& operator=(const EngineCalls&) = delete;
    virtual ~EngineCalls() = default;

    virtual DWORD getVersion() = 0;
    virtual BOOL init(int device, DWORD freq, DWORD flags, void* win, const void* clsid) = 0;
    virtual BOOL free() = 0;
    virtual HSTREAM streamCreateFile(
        BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)
        = 0;
    virtual BOOL channelPlay(DWORD handle, BOOL restart) = 0;
    virtual BOOL channelPause(DWORD handle) = 0;
    virtual BOOL channelStop(DWORD handle) = 0;
    virtual DWORD channelIsActive(DWORD handle) = 0;
    virtual BOOL channelSetAttribute(DWORD handle, DWORD attrib, float value) = 0;
    // path: the file of the effect about to be played, or null (see clapdeck::expectPlay).
    virtual void expectPlay(const char* path) = 0;
};

// The engine itself, through bass.h: one for the whole program.
[[nodiscard]] EngineCalls& bassEngine();

} // namespace clapdeck
