#include "outputs/output_choice.h"

#include "common/engine_log.h"
#include "outputs/output_settings.h"
#include "outputs/pipewire_output.h"
#include "outputs/pulse_output.h"
#include "outputs/sdl_output.h"

#include "outputs/sdl_library.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace clapdeck {

namespace {

// 内放 (the virtual microphone) needs a sound server: say so once when SDL2 plays.
void sayNoMicrophone()
{
    if (microphoneWanted())
        engineLog(EngineLogLevel::Info,
            "内放: no virtual microphone through SDL2; it needs a PipeWire or PulseAudio server");
}

// The outputs in the order they are tried, as cubeb tries its backends: each says why it was
// not taken, and the next is tried.
struct Candidate {
    const char* name; // in the log
    OutputChoice forcedBy; // the choice that asks for this one alone
    std::unique_ptr<AudioOutput> (*make)();
    void (*sayOpened)(AudioOutput& output); // once it plays
    std::string (*whyNot)(); // once it could not be opened
};

const Candidate kCandidates[] = {
    {"native PipeWire", OutputChoice::PipeWire,
        []() -> std::unique_ptr<AudioOutput> { return std::make_unique<PipeWireOutput>(); },
        [](AudioOutput& output) {
            const auto& pipewire = static_cast<const PipeWireOutput&>(output);
            engineLog(EngineLogLevel::Info,
                "output: native PipeWire, to the default sink at %d Hz (node.latency %u/48000, "
                "rests after %u ms of silence; 0: never)",
                output.rate(), pipewire.quantum(), pipewire.restAfterMs());
        },
        [] { return std::string("no PipeWire daemon answered"); }},
    {"libpulse", OutputChoice::Pulse,
        []() -> std::unique_ptr<AudioOutput> { return std::make_unique<PulseOutput>(); },
        [](AudioOutput&) {
            engineLog(EngineLogLevel::Info, "output: libpulse, to the default sink");
        },
        [] { return std::string("no PulseAudio-protocol server answered"); }},
    {"SDL2", OutputChoice::Sdl,
        []() -> std::unique_ptr<AudioOutput> { return std::make_unique<SdlOutput>(); },
        [](AudioOutput&) {
            const char* driver = sdlLibrary()->getCurrentAudioDriver();
            engineLog(EngineLogLevel::Info, "output: SDL2, driver %s",
                driver != nullptr ? driver : "unknown");
            sayNoMicrophone();
        },
        [] { return std::string("SDL2 could not open a device: ") + sdlError(); }},
};

// The candidates a choice tries, in order: the forced one alone, else all of them, else (the
// user's own SDL_AUDIODRIVER is set) SDL2 alone.
std::vector<const Candidate*> candidatesFor(OutputChoice choice)
{
    std::vector<const Candidate*> list;
    const bool sdlDriverSet
        = std::getenv("SDL_AUDIODRIVER") != nullptr; // NOLINT(concurrency-mt-unsafe)
    for (const Candidate& c : kCandidates) {
        if (choice == c.forcedBy
            || (choice == OutputChoice::Preferred
                && (!sdlDriverSet || c.forcedBy == OutputChoice::Sdl)))
            list.push_back(&c);
    }
    if (choice == OutputChoice::Preferred && sdlDriverSet)
        engineLog(EngineLogLevel::Info, "SDL_AUDIODRIVER is set: SDL2 only");
    return list;
}

class ChosenOutput final : public AudioOutput {
public:
    explicit ChosenOutput(OutputChoice choice) : m_choice(choice) { }

    // Reads the environment on the thread that opens the engine; nothing of the engine writes
    // it (what SDL2 needs there is put in before the first thread: process_environment.h).
    bool open(Mixer& mixer, int rate) override
    {
        const std::vector<const Candidate*> list = candidatesFor(m_choice);
        for (std::size_t i = 0; i < list.size(); ++i) {
            m_active = list[i]->make();
            if (m_active->open(mixer, rate)) {
                list[i]->sayOpened(*m_active);
                return true;
            }
            m_active.reset();
            const std::string why = list[i]->whyNot();
            if (i + 1 < list.size())
                engineLog(EngineLogLevel::Info, "%s: %s; trying %s", list[i]->name, why.c_str(),
                    list[i + 1]->name);
            else
                engineLog(EngineLogLevel::Warning, "no output: %s", why.c_str());
        }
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
    bool reopen() override { return m_active && m_active->reopen(); }
    bool start(Mixer& mixer, Voice& voice) override
    {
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
    std::unique_ptr<AudioOutput> m_active;
};

} // namespace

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
