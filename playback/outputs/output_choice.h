// Which output the engine plays through. The board always lets the engine choose; probes and
// benchmarks may ask for one output to compare them.
#pragma once

#include "outputs/audio_output.h"

#include <memory>
#include <string_view>

namespace clapdeck {

enum class OutputChoice {
    // Native PipeWire when a PipeWire daemon answers, else libpulse when a PulseAudio-protocol
    // server does, else SDL2; SDL2 alone when SDL_AUDIODRIVER is set.
    Preferred,
    PipeWire, // native PipeWire only
    Pulse, // libpulse only
    Sdl, // SDL2 only
};

// "pipewire", "pulse" and "sdl" name those outputs; anything else is the preferred choice.
[[nodiscard]] OutputChoice outputChoiceFromName(std::string_view name);

// An output that makes its choice when it is opened and stays with it for the run.
[[nodiscard]] std::unique_ptr<AudioOutput> makeOutput(OutputChoice choice);

} // namespace clapdeck
