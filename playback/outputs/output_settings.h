// The outputs' settings from the environment, read on the thread that opens the output.
#pragma once

namespace clapdeck {

// 内放, the virtual microphone the PipeWire and PulseAudio outputs make: on unless
// CLAPDECK_MICROPHONE=off. Read on the thread that opens the output.
[[nodiscard]] bool microphoneWanted();

// A whole number within [low, high], or fallback when unset or not one.
[[nodiscard]] unsigned unsignedFromEnvironment(
    const char* name, unsigned fallback, unsigned low, unsigned high);

} // namespace clapdeck
