// A console front end to the engine (its own instance, the output chosen as below) for measurements
// and end-to-end tests: opens the default output, then reads commands from stdin, one per line:
//   play <file>    stop the current effect, create a stream for <file>, play it
//   pause | resume | stop
//   volume <0..1>  the volume of the current effect and of the ones played after it (1 at start)
//   expect [path]  the user is about to play (an output that rests wakes up; the file is readied)
//   state          prints the current channel's activity (0-3)
//   underruns      how often the sound server ran dry so far
//   rate           the rate the engine mixes at
//   cycle          frames the sound server took in its last cycle (0: the output does not say)
//   ramp           frames the mixer's pause, resume and stop ramps take
//   playtime       how long the last play call took on this thread (ns)
//   decode <in> <out>  writes <in> decoded as the engine decodes it (float stereo, raw);
//                  <out> has no spaces
//   quit
// CLAPDECK_OUTPUT=pipewire, =pulse or =sdl in the probe's environment forces that output.
// It first answers "ready <output>" (pulse or sdl), or "init-failed". Every command answers
// one line: "<command> <CLOCK_MONOTONIC ns at the engine call> <result>".
#include "bass.h"
#include "common/frame_ring.h"
#include "decode/mp3_source.h"
#include "engine/engine.h"
#include "mix/mixer.h"
#include "outputs/output_choice.h"
#include "outputs/process_environment.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The whole file through the engine's own decoder, at 44100 Hz.
bool decodeTo(const std::string& in, const std::string& out)
{
    auto source = clapdeck::Mp3Source::open(in.c_str(), 44100);
    if (!source)
        return false;
    clapdeck::FrameRing ring(1 << 16);
    std::ofstream file(out, std::ios::binary);
    bool done = false;
    while (!done) {
        done = source->fill(ring, ring.capacity());
        const std::size_t n = ring.readable();
        for (std::size_t i = 0; i < n; ++i)
            file.write(reinterpret_cast<const char*>(ring.peek(i)), 2 * sizeof(float));
        ring.consume(n);
    }
    return static_cast<bool>(file);
}

// The engine's diagnostic lines go to stderr; answers stay on stdout. Called from several of
// the engine's threads, and the streams are not synchronized with stdio.
void logToStderr(clapdeck::EngineLogLevel, const char* message)
{
    static std::mutex lock;
    const std::lock_guard hold(lock);
    std::cerr << "engine: " << message << std::endl;
}

// What the commands share: the engine, the current effect and what later plays take from it.
struct Session {
    clapdeck::Engine& engine;
    clapdeck::StreamHandle current = 0;
    long long lastPlayNs = 0;
    float volume = 1.0f;
};

// A command's answer: when the engine was called, and what it gave.
struct Answer {
    long long at = 0;
    long long result = 0;
};

// Stops the current effect, then creates, sets and plays one for `path`; the result is the ns
// spent creating the stream.
Answer play(Session& s, const std::string& path)
{
    if (s.current != 0)
        s.engine.stop(s.current);
    const long long before = nowNs();
    s.current = s.engine.createStream(path.c_str());
    const long long created = nowNs();
    s.engine.setVolume(s.current, s.volume);
    const long long at = nowNs();
    s.engine.play(s.current);
    s.lastPlayNs = nowNs() - at;
    return {at, created - before};
}

// The commands that act on the current effect or report; nullopt for an unknown command.
std::optional<Answer> answer(Session& s, const std::string& command, const std::string& argument)
{
    clapdeck::Engine& e = s.engine;
    const long long at = nowNs();
    if (command == "play")
        return play(s, argument);
    if (command == "volume") {
        s.volume = std::stof(argument.empty() ? "1" : argument);
        return Answer{at, e.setVolume(s.current, s.volume) ? 1 : 0};
    }
    if (command == "pause")
        return Answer{at, e.pause(s.current) ? 1 : 0};
    if (command == "resume")
        return Answer{at, e.play(s.current) ? 1 : 0};
    if (command == "stop")
        return Answer{at, e.stop(s.current) ? 1 : 0};
    if (command == "expect") { // "expect" or "expect <path>"
        e.expectPlay(argument.empty() ? nullptr : argument.c_str());
        return Answer{at, 0};
    }
    if (command == "state")
        return Answer{at, static_cast<long long>(e.activeState(s.current))};
    if (command == "playtime")
        return Answer{at, s.lastPlayNs}; // ns the last play call took, as a click's would
    if (command == "underruns")
        return Answer{at, static_cast<long long>(e.outputUnderruns())};
    if (command == "rate")
        return Answer{at, e.rate()};
    if (command == "cycle")
        return Answer{at, e.outputCycleFrames()};
    if (command == "ramp")
        return Answer{at, clapdeck::Mixer::kRampFrames};
    if (command == "decode") {
        const std::size_t split = argument.rfind(' ');
        return Answer{at,
            split != std::string::npos
                && decodeTo(argument.substr(0, split), argument.substr(split + 1))};
    }
    return std::nullopt;
}

} // namespace

int main()
{
    clapdeck::prepareOutputEnvironment(); // as the board does, before any thread
    std::ios::sync_with_stdio(false);
    std::cerr.tie(nullptr); // a log line on another thread must not flush the answers' stream
    clapdeck::setEngineLogHandler(&logToStderr);
    const char* output = std::getenv("CLAPDECK_OUTPUT");
    clapdeck::Engine engine(
        clapdeck::makeOutput(clapdeck::outputChoiceFromName(output != nullptr ? output : "")));
    if (!engine.init(44100)) {
        std::cout << "init-failed" << std::endl;
        return 1;
    }
    std::cout << "ready " << engine.outputName() << std::endl;
    Session session{engine};
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string command = line.substr(0, line.find(' '));
        if (command == "quit")
            break;
        const std::string argument
            = line.size() > command.size() + 1 ? line.substr(command.size() + 1) : std::string();
        if (const std::optional<Answer> a = answer(session, command, argument))
            std::cout << command << ' ' << a->at << ' ' << a->result << std::endl;
        else
            std::cout << "unknown" << std::endl;
    }
    engine.free();
    return 0;
}
