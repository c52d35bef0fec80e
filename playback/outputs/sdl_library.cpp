/*
 * Resolves SDL2's functions by name into one table, held with any failure's reason in a
 * function-local static that both public calls read, so either may come first.
 */
#include "outputs/sdl_library.h"

#include <dlfcn.h>

#include <string>

namespace clapdeck {

namespace {

struct Loaded {
    SdlLibrary calls;
    bool complete = false;
    std::string why;
};

// `Function` is deduced from the table's field, so the cast takes its signature from SDL's header.
template <typename Function> bool find(void* library, const char* name, Function& into)
{
    into = reinterpret_cast<Function>(::dlsym(library, name));
    return into != nullptr;
}

const Loaded& loaded()
{
    // Initialised once even when threads race here; a failure is kept too, so no later call
    // retries.
    static const Loaded result = [] {
        Loaded r;
        void* library = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // dlerror() clears its message when read, so it is called once and the result kept.
            const char* why = ::dlerror(); // NOLINT(concurrency-mt-unsafe): per thread in glibc
            r.why = why != nullptr ? why : "libSDL2-2.0.so.0 cannot be loaded";
            return r;
        }
        SdlLibrary& c = r.calls;
        // The chain stops at the first missing name, leaving later pointers null.
        r.complete = find(library, "SDL_SetHint", c.setHint)
            && find(library, "SDL_InitSubSystem", c.initSubSystem)
            && find(library, "SDL_QuitSubSystem", c.quitSubSystem)
            && find(library, "SDL_OpenAudioDevice", c.openAudioDevice)
            && find(library, "SDL_PauseAudioDevice", c.pauseAudioDevice)
            && find(library, "SDL_CloseAudioDevice", c.closeAudioDevice)
            && find(library, "SDL_GetAudioDeviceStatus", c.getAudioDeviceStatus)
            && find(library, "SDL_GetCurrentAudioDriver", c.getCurrentAudioDriver)
            && find(library, "SDL_GetError", c.getError);
        if (!r.complete)
            r.why = "libSDL2-2.0.so.0 lacks a call the engine makes";
        return r; // the library stays loaded for the rest of the run
    }();
    return result;
}

} // namespace

const SdlLibrary* sdlLibrary()
{
    const Loaded& l = loaded();
    return l.complete ? &l.calls : nullptr;
}

const char* sdlError()
{
    const Loaded& l = loaded();
    // getError may be null in an incomplete table, hence the stored reason.
    return l.complete ? l.calls.getError() : l.why.c_str();
}

} // namespace clapdeck
