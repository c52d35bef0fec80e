/*
 * Picks the sound backend at open() and then forwards every call to it. The preferred choice tries
 * PipeWire, then libpulse, then SDL2, and keeps the first that opens; a choice that names a
 * backend tries that one alone. Callers hold a single AudioOutput throughout, so the engine needs
 * no knowledge of which backend won. The choice is made only in open(): reopen() stays with the
 * backend chosen there.
 */
#include "output_choice.h"

#include "engine_log.h"
#include "pipewire_output.h"
#include "pulse_output.h"
#include "sdl_output.h"

#include "sdl_library.h"

#include <cstdlib>
#include <cstring>

namespace clapdeck {

namespace {

// 内放 (the virtual microphone) needs a sound server: say so once when SDL2 plays.
void sayNoMicrophone()
{
    if (microphoneWanted())
        engineLog(EngineLogLevel::Info,
            "内放: no virtual microphone through SDL2; it needs a PipeWire or PulseAudio server");
}

class ChosenOutput final : public AudioOutput {
public:
    explicit ChosenOutput(OutputChoice choice) : m_choice(choice) { }

    // Each failed attempt drops its output before the next one is made, so m_active is null again
    // whenever this returns false. SDL_AUDIODRIVER counts only for the preferred choice, and
    // merely being set is enough, even to an empty value. With it set, Preferred skips both sound
    // servers, while an explicit PipeWire or Pulse choice ignores it.
    bool open(Mixer& mixer, int rate) override
    {
        // Read once, on the thread that opens the engine; nothing of ours writes it.
        const bool sdlOnly = m_choice == OutputChoice::Sdl
            || (m_choice == OutputChoice::Preferred
                && std::getenv("SDL_AUDIODRIVER") != nullptr); // NOLINT(concurrency-mt-unsafe)
        if (m_choice == OutputChoice::Preferred || m_choice == OutputChoice::PipeWire) {
            if (!sdlOnly) {
                auto pipewire = std::make_unique<PipeWireOutput>();
                // Read through the concrete type before the move: m_active is an AudioOutput,
                // which offers neither value.
                const unsigned restMs = pipewire->restAfterMs();
                const unsigned quantum = pipewire->quantum();
                m_active = std::move(pipewire);
                if (m_active->open(mixer, rate)) {
                    engineLog(EngineLogLevel::Info,
                        "output: native PipeWire, to the default sink at %d Hz (node.latency "
                        "%u/48000, rests after %u ms of silence; 0: never)",
                        m_active->rate(), quantum, restMs);
                    return true;
                }
                m_active.reset();
            }
            // An explicit choice fails here instead of falling through to another backend.
            if (m_choice == OutputChoice::PipeWire) {
                engineLog(EngineLogLevel::Warning, "no output: no PipeWire daemon answered");
                return false;
            }
            if (!sdlOnly)
                engineLog(EngineLogLevel::Info, "PipeWire: no daemon answered; trying libpulse");
        }
        if (!sdlOnly) {
            m_active = std::make_unique<PulseOutput>();
            if (m_active->open(mixer, rate)) {
                engineLog(EngineLogLevel::Info, "output: libpulse, to the default sink");
                return true;
            }
            m_active.reset();
            if (m_choice == OutputChoice::Pulse) {
                engineLog(EngineLogLevel::Warning,
                    "no output: no PulseAudio-protocol server answered (libpulse only)");
                return false;
            }
            engineLog(EngineLogLevel::Info,
                "libpulse: no PulseAudio-protocol server answered; trying SDL2");
        } else if (m_choice == OutputChoice::Preferred) {
            engineLog(EngineLogLevel::Info, "SDL_AUDIODRIVER is set: SDL2 only");
        }
        m_active = std::make_unique<SdlOutput>();
        if (m_active->open(mixer, rate)) {
            const char* driver = sdlLibrary()->getCurrentAudioDriver();
            engineLog(EngineLogLevel::Info, "output: SDL2, driver %s",
                driver != nullptr ? driver : "unknown");
            sayNoMicrophone();
            return true;
        }
        // Logged before the reset, so that destroying the failed output cannot disturb the error
        // text.
        engineLog(
            EngineLogLevel::Warning, "no output: SDL2 could not open a device: %s", sdlError());
        m_active.reset();
        return false;
    }
    void close() override
    {
        if (m_active)
            m_active->close();
        m_active.reset();
    }
    bool healthy() override { return m_active && m_active->healthy(); }
    void tick() override
    {
        if (m_active)
            m_active->tick();
    }
    // Retries the same backend; false if none was ever opened.
    bool reopen() override { return m_active && m_active->reopen(); }
    bool start(Mixer& mixer, Voice& voice) override
    {
        // With no backend the voice still goes to the mixer, through the base class's version.
        return m_active ? m_active->start(mixer, voice) : AudioOutput::start(mixer, voice);
    }
    void wake() override
    {
        if (m_active)
            m_active->wake();
    }
    [[nodiscard]] const char* name() const override { return m_active ? m_active->name() : "none"; }
    [[nodiscard]] std::uint64_t underruns() const override
    {
        return m_active ? m_active->underruns() : 0;
    }
    [[nodiscard]] int rate() const override { return m_active ? m_active->rate() : 0; }
    [[nodiscard]] std::uint32_t cycleFrames() const override
    {
        return m_active ? m_active->cycleFrames() : 0;
    }

private:
    OutputChoice m_choice;
    // Null before open(), after a failed one and after close(); the forwarding methods check for
    // that and answer with a neutral value.
    std::unique_ptr<AudioOutput> m_active;
};

} // namespace

// Only the exact text "off" disables it; unset, empty or "OFF" all leave it wanted.
bool microphoneWanted()
{
    const char* text = std::getenv("CLAPDECK_MICROPHONE"); // NOLINT(concurrency-mt-unsafe)
    return text == nullptr || std::strcmp(text, "off") != 0;
}

// Matching is exact and case-sensitive. An unknown name, such as "Pulse", gives Preferred and so
// the whole fallback chain, not an error.
OutputChoice outputChoiceFromName(std::string_view name)
{
    if (name == "pipewire")
        return OutputChoice::PipeWire;
    if (name == "pulse")
        return OutputChoice::Pulse;
    if (name == "sdl")
        return OutputChoice::Sdl;
    return OutputChoice::Preferred;
}

std::unique_ptr<AudioOutput> makeOutput(OutputChoice choice)
{
    return std::make_unique<ChosenOutput>(choice);
}

} // namespace clapdeck
