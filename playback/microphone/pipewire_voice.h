// The host's voice in 内放 on PipeWire: the microphone is linked into a capture node of the
// board's own connection, and a second node of that connection plays what it took into
// clapdeck_mic one cycle later (voice_timeline.h). No link runs from the microphone to
// clapdeck_mic: the graph runs each node once the nodes linked into it are done, so a
// microphone whose program stalls, or that goes away, holds up the capture node alone, and the
// effects keep arriving in clapdeck_mic on the sink's clock, with silence for the voice.
//
// Both nodes are pw_filters with one mono float port per channel (FL and FR), the graph's own
// sample format: nothing is converted on the way, and the owner links whichever of the
// microphone's ports it chooses. The two nodes are one node group, so the graph gives them one
// driver (clapdeck_mic's, the sink's): the capture's cycles are the player's, and the
// microphone, if it is a device of its own clock, follows that driver as any device linked to
// it does. Without the group, a microphone that can drive (a sound card's, a virtual one)
// would run the capture on its own clock. Neither node is linked by the session manager
// (node.autoconnect false). The capture node is a recording stream to PipeWire's clients (its
// media class), as it is while the microphone is open; the player is no stream, so no program
// lists it as one it could move to a speaker.
//
// The owner makes them with clapdeck_mic and links them only while someone records: unlinked,
// no driver runs them and nothing is captured. Both go with the board's connection, however
// the board ends.
//
// Threads: made and destroyed on the output's thread loop, holding its lock; the state events
// come there too. The process callbacks run on the context's data thread (libpipewire 0.3
// gives a context one, which runs all its nodes), one at a time; the timeline between them
// is a single-producer, single-consumer queue, so that it holds as well should the two ever
// run on threads of their own.
#pragma once

#include "microphone/voice_timeline.h"

#include <cstdint>
#include <functional>
#include <memory>

struct pw_core;
struct pw_filter;

namespace clapdeck {

class PipeWireVoice {
public:
    // node.name of the two nodes.
    static constexpr const char* kCaptureName = "clapdeck_mic_capture";
    static constexpr const char* kPlayerName = "clapdeck_mic_voice";
    // Frames of the microphone the player keeps queued beyond its one cycle (5.3 ms at
    // 48 kHz): a loaded graph runs the capture late or skips it for a few cycles, most of all
    // while its driver catches up after being held up, and those frames are then skipped over
    // (as a recording of the microphone itself skips them) or come late, instead of leaving
    // a hole the player fills in.
    static constexpr std::uint32_t kCushionFrames = 256;

    // Told, on the thread loop, when a node has its id (its ports come in the registry then).
    using Bound = std::function<void()>;

    PipeWireVoice(pw_core* core, const char* appName, Bound bound);
    ~PipeWireVoice();
    PipeWireVoice(const PipeWireVoice&) = delete;
    PipeWireVoice& operator=(const PipeWireVoice&) = delete;

    // The nodes' global ids; 0 until the daemon has them.
    [[nodiscard]] std::uint32_t captureNode() const;
    [[nodiscard]] std::uint32_t playerNode() const;

private:
    struct Hooks; // the filters' listeners and process callbacks
    struct Side {
        PipeWireVoice* owner = nullptr;
        pw_filter* filter = nullptr;
        void* left = nullptr; // the ports' data
        void* right = nullptr;
    };

    bool makeSide(
        Side& side, const char* name, bool capture, const char* group, const char* appName);
    static void destroySide(Side& side);

    pw_core* m_core;
    Bound m_bound;
    std::unique_ptr<Hooks> m_hooks;
    Side m_capture;
    Side m_player;
    VoiceTimeline m_timeline;
    std::uint64_t m_givenNothing = 0; // the capture's cycles without the microphone's frames
};

} // namespace clapdeck
