// The host's voice in 内放 on PulseAudio: the real microphone recorded by a stream of the
// board's own connection, and each piece written at once to a playback stream into the feed
// sink, where the server mixes it with the effects.
//
// Both streams belong to the board's connection, so the server ends them with it: a board
// that is killed, crashes or is logged out lets go of the microphone that instant, whether or
// not a call still records clapdeck_mic. Neither stream may move: a microphone that goes away
// ends the voice (lost()), and the owner chooses another.
//
// Threads: made, used and destroyed holding the main loop's lock; the streams' callbacks come
// on the loop's thread.
#pragma once

#include "microphone/queue_steering.h"

#include <cstddef>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;

namespace clapdeck {

class PulseVoice {
public:
    // Called on the loop's thread when either stream ends (its microphone went away, or the
    // server refused it); the owner then drops this object outside the call.
    using LostHandler = void (*)(void* owner);

    PulseVoice(pa_context* context, int rate, std::string source, const char* feedSink,
        LostHandler onLost, void* owner);
    ~PulseVoice();
    PulseVoice(const PulseVoice&) = delete;
    PulseVoice& operator=(const PulseVoice&) = delete;

    [[nodiscard]] const std::string& source() const { return m_source; }
    [[nodiscard]] bool lost() const { return m_lost; }

private:
    static void onCaptureState(pa_stream* stream, void* self);
    static void onPlaybackState(pa_stream* stream, void* self);
    static void onCaptured(pa_stream* stream, std::size_t bytes, void* self);
    void connectPlayback(const char* feedSink);
    void connectCapture();
    void pass(const void* data, std::size_t bytes);
    void lose();

    pa_context* m_context;
    int m_rate;
    std::string m_source;
    LostHandler m_onLost;
    void* m_owner;
    pa_stream* m_capture = nullptr;
    pa_stream* m_playback = nullptr;
    QueueSteering m_steering;
    std::vector<float> m_silence; // the cushion the playback starts with, and holes
    bool m_primed = false;
    bool m_lost = false;
};

} // namespace clapdeck
