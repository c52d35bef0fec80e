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

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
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

} // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    std::cerr.tie(nullptr); // a log line on another thread must not flush the answers' stream
    // The engine's diagnostic lines go to stderr; answers stay on stdout. The handler is called
    // from several of the engine's threads, and the streams are not synchronized with stdio.
    clapdeck::setEngineLogHandler([](clapdeck::EngineLogLevel, const char* message) {
        static std::mutex lock;
        const std::lock_guard hold(lock);
        std::cerr << "engine: " << message << std::endl;
    });
    const char* output = std::getenv("CLAPDECK_OUTPUT");
    clapdeck::Engine engine(
        clapdeck::makeOutput(clapdeck::outputChoiceFromName(output != nullptr ? output : "")));
    if (!engine.init(44100)) {
        std::cout << "init-failed" << std::endl;
        return 1;
    }
    std::cout << "ready " << engine.outputName() << std::endl;
    clapdeck::StreamHandle current = 0;
    long long lastPlayNs = 0;
    float volume = 1.0f;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string command = line.substr(0, line.find(' '));
        long long at = 0;
        long long result = 0;
        if (command == "play") {
            const std::string path = line.size() > 5 ? line.substr(5) : std::string();
            if (current != 0)
                engine.stop(current);
            const long long before = nowNs();
            current = engine.createStream(path.c_str());
            const long long created = nowNs();
            engine.setVolume(current, volume);
            at = nowNs();
            engine.play(current);
            lastPlayNs = nowNs() - at;
            result = created - before; // ns spent creating the stream
        } else if (command == "volume") {
            at = nowNs();
            volume = std::stof(line.size() > 7 ? line.substr(7) : "1");
            result = engine.setVolume(current, volume) ? 1 : 0;
        } else if (command == "pause") {
            at = nowNs();
            result = engine.pause(current) ? 1 : 0;
        } else if (command == "resume") {
            at = nowNs();
            result = engine.play(current) ? 1 : 0;
        } else if (command == "stop") {
            at = nowNs();
            result = engine.stop(current) ? 1 : 0;
        } else if (command == "expect") { // "expect" or "expect <path>"
            at = nowNs();
            engine.expectPlay(line.size() > 7 ? line.substr(7).c_str() : nullptr);
        } else if (command == "state") {
            at = nowNs();
            result = static_cast<long long>(engine.activeState(current));
        } else if (command == "playtime") {
            at = nowNs();
            result = lastPlayNs; // ns the last play call took, as a click's would
        } else if (command == "underruns") {
            at = nowNs();
            result = static_cast<long long>(engine.outputUnderruns());
        } else if (command == "rate") {
            at = nowNs();
            result = engine.rate();
        } else if (command == "cycle") {
            at = nowNs();
            result = engine.outputCycleFrames();
        } else if (command == "ramp") {
            at = nowNs();
            result = clapdeck::Mixer::kRampFrames;
        } else if (command == "decode") {
            const std::string args = line.size() > 7 ? line.substr(7) : std::string();
            const std::size_t split = args.rfind(' ');
            at = nowNs();
            result = split != std::string::npos
                && decodeTo(args.substr(0, split), args.substr(split + 1));
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown" << std::endl;
            continue;
        }
        std::cout << command << ' ' << at << ' ' << result << std::endl;
    }
    engine.free();
    return 0;
}
