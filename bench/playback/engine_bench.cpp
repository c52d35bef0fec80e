// Engine figures that need no sound server: stream creation time for a short and a long
// file (beside a plain open+read of the same file as the reference), mixer CPU per second of
// audio, and memory and file descriptors over 30,000 clicks.
// Usage: clapdeck_engine_bench <short.mp3> <long.mp3>
#include "engine/engine.h"
#include "outputs/audio_output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace clapdeck;

namespace {

class PulledOutput final : public AudioOutput {
public:
    bool open(Mixer&, int) override { return true; }
    void close() override { }
    bool healthy() override { return true; }
    bool reopen() override { return true; }
};

double nowUs()
{
    return std::chrono::duration<double, std::micro>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long rssKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

long fds()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
        std::filesystem::directory_iterator{});
}

// Reference: open the file and read its first 4 KB, as any player must.
double openAndReadUs(const char* path)
{
    char buf[4096];
    const double t0 = nowUs();
    const int fd = ::open(path, O_RDONLY);
    (void)!::read(fd, buf, sizeof buf);
    ::close(fd);
    return nowUs() - t0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s short.mp3 long.mp3 [rate]\n", argv[0]);
        return 2;
    }
    Engine engine(std::make_unique<PulledOutput>());
    // The mixing rate: the files' own (44.1 kHz) unless a third argument names another.
    engine.init(argc > 3 ? std::atoi(argv[3]) : 44100);
    std::vector<float> out(2 * 512);

    for (const char* path : {argv[1], argv[2]}) {
        std::vector<double> create;
        std::vector<double> reference;
        for (int i = 0; i < 51; ++i) {
            reference.push_back(openAndReadUs(path));
            const double t0 = nowUs();
            const StreamHandle h = engine.createStream(path);
            create.push_back(nowUs() - t0);
            engine.stop(h);
        }
        engine.syncDecoder();
        std::printf("create %-40s median %7.1f us  worst %7.1f us  (open+read 4 KB: %5.1f us, "
                    "ratio %.1f)\n",
            std::filesystem::path(path).filename().c_str(), median(create),
            *std::max_element(create.begin(), create.end()), median(reference),
            median(create) / median(reference));
    }

    // Mixer CPU: one playing voice, rendered as the audio thread would, 512 frames at a time.
    {
        const StreamHandle h = engine.createStream(argv[2]);
        engine.play(h);
        double cpu = 0;
        const int blocks = 44100 * 20 / 512; // 20 s of audio
        for (int i = 0; i < blocks; ++i) {
            if (i % 16 == 0)
                engine.syncDecoder();
            std::fill(out.begin(), out.end(), 0.0f);
            const double c0 = cpuUs();
            engine.mixer().render(out.data(), 512);
            cpu += cpuUs() - c0;
        }
        std::printf("mixer: %.1f us CPU per second of audio (%.4f %% of one core)\n", cpu / 20,
            cpu / 20 / 1e4);
        engine.stop(h);
    }

    // 10,000 clicks: stop the old, create, play, one buffer.
    {
        StreamHandle current = 0;
        const auto click = [&] {
            if (current != 0)
                engine.stop(current);
            current = engine.createStream(argv[1]);
            engine.play(current);
            engine.mixer().render(out.data(), 512);
        };
        const long rss0 = rssKb();
        const long fd0 = fds();
        std::printf("clicks: RSS before %ld KB, FDs %ld\n", rss0, fd0);
        for (int round = 1; round <= 3; ++round) {
            for (int i = 0; i < 10000; ++i)
                click();
            engine.syncDecoder();
            std::printf("  after %5d clicks: RSS %ld KB (%+ld KB), FDs %ld, live streams %zu\n",
                round * 10000, rssKb(), rssKb() - rss0, fds(), engine.liveStreams());
        }
    }
    engine.free();
    return 0;
}
