// The host's voice in 内放 on PulseAudio: the real microphone recorded by a stream of the
// board's own connection, each piece handed to the owner as it comes (a hole the server left
// in the recording as a null piece of its length).
//
// The stream belongs to the board's connection, so the server ends it with it: a board that
// is killed, crashes or is logged out lets go of the microphone that instant, whether or not
// a call still records clapdeck_mic. It may not move: a microphone that goes away ends the
// voice (lost()), and the owner chooses another.
//
// Threads: made, used and destroyed holding the main loop's lock; the stream's callbacks come
// on the loop's thread.
#pragma once

#include <cstddef>
#include <string>

struct pa_context;
struct pa_stream;

namespace clapdeck {

class PulseVoice {
public:
    // What the owner is told, on the loop's thread: a piece of `count` stereo float frames
    // (nullptr: a hole of that length); the stream ended (its microphone went away, or the
    // server refused it), and the owner drops this object outside the call.
    struct Owner {
        void (*piece)(void* owner, const float* frames, std::size_t count);
        void (*lost)(void* owner);
        void* owner;
    };

    PulseVoice(pa_context* context, int rate, std::string source, Owner owner);
    ~PulseVoice();
    PulseVoice(const PulseVoice&) = delete;
    PulseVoice& operator=(const PulseVoice&) = delete;

    [[nodiscard]] const std::string& source() const { return m_source; }
    [[nodiscard]] bool lost() const { return m_lost; }

private:
    static void onState(pa_stream* stream, void* self);
    static void onCaptured(pa_stream* stream, std::size_t bytes, void* self);
    void connect(int rate);
    void lose();

    pa_context* m_context;
    std::string m_source;
    Owner m_owner;
    pa_stream* m_capture = nullptr;
    bool m_lost = false;
};

} // namespace clapdeck
