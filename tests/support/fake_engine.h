// An engine for the controller's seam (engine_calls.h) that plays nothing: it keeps what it is
// asked, both as one line a call in order (log) and sorted by kind, and answers as it is told.
#pragma once

#include "engine_calls.h"

#include <string>
#include <vector>

namespace clapdeck::test {

class FakeEngine final : public EngineCalls {
public:
    // Answers.
    DWORD version = 0x02040A00; // this build's release
    BOOL initResult = TRUE;
    HSTREAM nextHandle = 1; // the next stream's handle, counting up; 0: every create fails
    DWORD activity = BASS_ACTIVE_PLAYING; // what channelIsActive answers
    bool throwOnCreate = false; // streamCreateFile throws std::runtime_error("Stream failed!")

    // Every call but getVersion, channelIsActive and expectPlay as one line, in order: "init
    // -1 44100 0", "free", "create <path>", "play <h>", "pause <h>", "stop <h>", "volume <h>
    // <attribute> <value>". A line ends in " extra" (or " ptr") where a call passes more than
    // the board ever does.
    std::vector<std::string> log;

    // The same, sorted by kind.
    int inits = 0;
    int frees = 0;
    int activityQueries = 0;
    std::vector<std::string> created; // file paths
    std::vector<DWORD> stopped; // handles
    std::vector<int> volumes; // volume values x 100, rounded, in call order
    std::vector<std::string> expected; // the files expectPlay named ("" for none)

    DWORD getVersion() override;
    BOOL init(int device, DWORD freq, DWORD flags, void* win, const void* clsid) override;
    BOOL free() override;
    HSTREAM streamCreateFile(
        BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) override;
    BOOL channelPlay(DWORD handle, BOOL restart) override;
    BOOL channelPause(DWORD handle) override;
    BOOL channelStop(DWORD handle) override;
    DWORD channelIsActive(DWORD handle) override;
    BOOL channelSetAttribute(DWORD handle, DWORD attrib, float value) override;
    void expectPlay(const char* path) override;
};

} // namespace clapdeck::test
