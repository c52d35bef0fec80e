// One stream's playback state, shared by the UI thread, the decoder thread and the audio
// callback. Fields are grouped by who writes them.
#pragma once

#include "common/frame_ring.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace clapdeck {

class Mp3Source; // the decoder's; the audio callback never touches it

// What the UI thread has asked of a voice.
enum class VoiceCommand : int { Idle = 0, Play = 1, Pause = 2, Stop = 3 };

struct Voice {
    Voice(std::unique_ptr<FrameRing> r, std::unique_ptr<Mp3Source> src);
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    std::unique_ptr<FrameRing> ring; // decoder writes, audio callback reads

    // Decoder thread (the creating thread until the voice is published).
    std::unique_ptr<Mp3Source> source;
    std::atomic<bool> decodeDone{false}; // every frame is in the ring

    // UI thread.
    std::atomic<VoiceCommand> command{VoiceCommand::Idle};
    std::atomic<float> volume{1.0f};
    std::uint32_t streamIndex = 0; // the registry slot that names this voice

    // Audio callback.
    std::atomic<bool> stalled{false}; // ran dry before the end; cleared when fed again
    std::atomic<bool> ended{false}; // played to its end
    std::atomic<bool> retired{false}; // the callback will not touch this voice again
    std::atomic<std::uint64_t> position{0}; // frames taken from the ring

    // Whoever renders (the audio callback, or an output's start() while it keeps the
    // callback out); never two threads at once.
    struct MixState {
        bool started = false;
        float gain = 1.0f; // the pause/stop ramp, 0..1
        float volume = 1.0f; // the volume reached at the end of the last buffer
    } mix;
};

} // namespace clapdeck
