// Rest after silence, for an output whose stream costs the desktop merely by being awake (a
// short quantum, a short queue): once nothing has played and nobody has come near the board
// for restAfterMs(), the stream is sent to rest; a sign of use (wake()) or a voice in the
// mixer wakes it again.
//
// The handshake: tick() decides to rest while wake() may be recording use on another thread.
// tick() announces resting before it looks at the last use again, and wake() records use
// before it looks at resting (all four sequentially consistent): whichever comes second sees
// the other, so a stream never goes to rest just after a sign of use, nor stays resting
// through one.
//
// Threads: tick() on the engine's decoder thread; wake() on the engine's caller and the
// decoder thread; restart() (as the output makes a new stream) and keepAwake() under the
// output's loop lock; resting() and restAfterMs() anywhere. The output's Stream calls are made with
// its loop lock held (taken through lockLoop()); each stream rest or wake is logged after the lock
// is let go.
#pragma once

#include <atomic>
#include <cstdint>

namespace clapdeck {

class Mixer;

// Milliseconds on the steady clock.
[[nodiscard]] std::int64_t nowMs();

class RestPolicy {
public:
    // What the policy needs of its output.
    class Stream {
    public:
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        // The output's loop lock, which keeps its loop thread out of the stream.
        virtual void lockLoop() = 0;
        virtual void unlockLoop() = 0;
        // Under the loop lock: sends the stream to rest, or wakes it. True when there was a
        // stream to change.
        virtual bool restStream(bool resting) = 0;

    protected:
        Stream() = default;
        ~Stream() = default;
    };

    using Clock = std::int64_t (*)();

    static constexpr unsigned kDefaultRestAfterMs = 30000;
    static constexpr unsigned kMaxRestAfterMs = 24U * 3600 * 1000;

    // The silence is `environmentName` in milliseconds (0: never rest), kDefaultRestAfterMs
    // when unset or out of range. `what` names the stream in the log ("PipeWire stream").
    RestPolicy(Stream& stream, const char* what, const char* environmentName, Clock clock = &nowMs);

    [[nodiscard]] unsigned restAfterMs() const { return m_restAfterMs; }
    // A snapshot, for what an awake stream reports.
    [[nodiscard]] bool resting() const { return m_resting.load(std::memory_order_relaxed); }

    // A new stream: it starts awake, and its silence is counted from now.
    void restart();
    // Sends the stream to rest after restAfterMs() with nothing in the mixer and no wake();
    // a voice in the mixer counts as use, and wakes a stream that rested just as it started.
    void tick(const Mixer& mixer);
    // A sign of use: counted, and a resting stream is woken (never waiting for the server).
    void wake();
    // Under the output's loop lock. While kept awake the stream never rests: it carries
    // something besides the mix that is in use (内放 being recorded). Keeping it awake wakes a
    // resting stream; letting go counts the silence from then.
    void keepAwake(bool awake);

private:
    [[nodiscard]] bool silentAt(std::int64_t now) const;

    Stream& m_stream;
    const char* m_what;
    Clock m_clock;
    unsigned m_restAfterMs;
    std::atomic<std::int64_t> m_lastUseMs;
    std::atomic<bool> m_resting{false};
    std::atomic<bool> m_keptAwake{false}; // written under the loop lock
};

} // namespace clapdeck
