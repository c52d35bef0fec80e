/*
 * Stands in for the audio engine by answering from public fields a test sets beforehand and
 * recording the calls it receives. Calls are recorded even when the answer is a failure, except
 * for a streamCreateFile told to throw, which leaves no record.
 */
#include "fake_engine.h"

#include <cmath>
#include <stdexcept>

namespace clapdeck::test {

DWORD FakeEngine::getVersion()
{
    return version;
}

BOOL FakeEngine::init(int device, DWORD freq, DWORD flags, void* win, const void* clsid)
{
    ++inits;
    log.push_back("init " + std::to_string(device) + " " + std::to_string(freq) + " "
        + std::to_string(flags) + (win || clsid ? " ptr" : ""));
    return initResult;
}

BOOL FakeEngine::free()
{
    ++frees;
    log.emplace_back("free");
    return TRUE;
}

HSTREAM FakeEngine::streamCreateFile(
    BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)
{
    if (throwOnCreate)
        throw std::runtime_error("Stream failed!");
    // The argument is copied as null-terminated text whatever mem says.
    const auto* path = static_cast<const char*>(file);
    created.emplace_back(path);
    log.push_back(
        std::string("create ") + path + (mem || offset || length || flags ? " extra" : ""));
    // Starting from 1, successive creates return 1, 2, 3; a 0 stays 0.
    return nextHandle == 0 ? 0 : nextHandle++;
}

BOOL FakeEngine::channelPlay(DWORD handle, BOOL restart)
{
    log.push_back("play " + std::to_string(handle) + (restart ? " restart" : ""));
    return TRUE;
}

BOOL FakeEngine::channelPause(DWORD handle)
{
    log.push_back("pause " + std::to_string(handle));
    return TRUE;
}

BOOL FakeEngine::channelStop(DWORD handle)
{
    stopped.push_back(handle);
    log.push_back("stop " + std::to_string(handle));
    return TRUE;
}

DWORD FakeEngine::channelIsActive(DWORD)
{
    // The handle is ignored, so all channels report the same activity.
    ++activityQueries;
    return activity;
}

BOOL FakeEngine::channelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    // Rounding keeps a float just below a whole percent from being cut to the number beneath.
    volumes.push_back(static_cast<int>(std::lround(value * 100)));
    log.push_back("volume " + std::to_string(handle) + " " + std::to_string(attrib) + " "
        + std::to_string(value));
    return TRUE;
}

void FakeEngine::expectPlay(const char* path)
{
    expected.emplace_back(path != nullptr ? path : "");
}

} // namespace clapdeck::test
