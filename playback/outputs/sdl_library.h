// SDL2, loaded the first time the SDL output is used rather than linked: SDL and what it brings
// (ALSA, the X11 extensions, Wayland's client libraries) cost every start of the program a few
// milliseconds, and SDL is only the last choice of output.
//
// Threads: any; the library is loaded once.
#pragma once

#include <SDL.h>

namespace clapdeck {

// The SDL2 calls the engine makes.
struct SdlLibrary {
    decltype(&SDL_SetHint) setHint = nullptr;
    decltype(&SDL_InitSubSystem) initSubSystem = nullptr;
    decltype(&SDL_QuitSubSystem) quitSubSystem = nullptr;
    decltype(&SDL_OpenAudioDevice) openAudioDevice = nullptr;
    decltype(&SDL_PauseAudioDevice) pauseAudioDevice = nullptr;
    decltype(&SDL_CloseAudioDevice) closeAudioDevice = nullptr;
    decltype(&SDL_GetAudioDeviceStatus) getAudioDeviceStatus = nullptr;
    decltype(&SDL_GetCurrentAudioDriver) getCurrentAudioDriver = nullptr;
    decltype(&SDL_GetError) getError = nullptr;
};

// SDL2 (libSDL2-2.0.so.0, loaded on the first call), or null when it cannot be loaded.
const SdlLibrary* sdlLibrary();
// Why sdlLibrary() is null; SDL's own last error once it is loaded.
const char* sdlError();

} // namespace clapdeck
