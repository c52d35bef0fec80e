// Kill -9 soak for the settings file.
//
// A child process saves the volume in a loop, alternating between two values; the parent kills
// it with SIGKILL after a random delay, then checks that Config.ini is intact: every byte of the
// file is as the old or the new save left it, and the volume read back is the value of the last
// finished save or of the one in flight. Temporary files that a kill left behind are counted and
// removed.
//
// First it prints what a swollen settings file costs: the start-up read and a save of a 50 MB
// Config.ini of blank lines with the entry at the end (time, and growth of the peak resident
// memory).
//
// Usage: settings_kill_soak [kills=300] [max-delay-us=20000] [folder=a new one under /tmp]

#include "files.h"
#include "volume_setting.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int valueA = 30;
constexpr int valueB = 70;

std::string contentWith(int volume)
{
    return "; Clapdeck settings\n\n[Window]\nLeft=120\nTop=80\n\n[App]\nVolume="
        + std::to_string(volume) + "\nTheme=dark\n\n[Recent]\nLast=14\n";
}

std::string readBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A figure in kB from /proc/self/status ("VmRSS:", "VmHWM:"), 0 when it cannot be read.
long statusKiB(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string label;
    long value = 0;
    while (in >> label) {
        if (label == name && in >> value)
            return value;
    }
    return 0;
}

// Times body and prints it with how far the peak resident memory rose above what was resident
// before (the peak is brought down to the resident size first).
template <typename Body> void printCost(const char* what, Body body)
{
    std::ofstream("/proc/self/clear_refs") << "5";
    const long residentBefore = statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    body();
    const double ms
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
    std::printf("%s: %.0f ms, peak memory +%.1f MiB\n", what, ms,
        static_cast<double>(statusKiB("VmHWM:") - residentBefore) / 1024.0);
}

// The start-up read and a save of a 50 MB settings file of blank lines with the entry at the end;
// false when they got the volume wrong.
bool swollenFileFigures(const std::string& dir)
{
    constexpr int kMiB = 50;
    const std::string file = dir + "/Swollen.ini";
    {
        const std::string blankLines(std::size_t{1} << 20, '\n');
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < kMiB; ++i)
            out << blankLines;
        out << "[App]\nVolume=35\n";
    }
    int volume = 0;
    printCost("read of a 50 MB Config.ini (blank lines, entry at the end)",
        [&] { volume = clapdeck::readVolumeSetting(file); });
    printCost("save into it", [&] { clapdeck::writeVolumeSetting(file, 70); });
    const int saved = clapdeck::readVolumeSetting(file);
    std::filesystem::remove(file);
    if (volume == 35 && saved == 70)
        return true;
    std::printf("WRONG: read %d instead of 35, then %d after saving 70\n", volume, saved);
    return false;
}

struct Shared {
    std::atomic<int> finished; // value of the last save that returned
    std::atomic<int> inFlight; // value of the save under way
    std::atomic<long> saves; // saves finished, over all children
};

} // namespace

int main(int argc, char** argv)
{
    const int kills = argc > 1 ? std::atoi(argv[1]) : 300;
    const long maxDelayUs = argc > 2 ? std::atol(argv[2]) : 20000;
    // A folder of the caller's, or one of our own, removed at the end (the children never
    // return from main: they are killed, or leave with _exit).
    std::optional<clapdeck::test::TempDir> ownFolder;
    if (argc <= 3)
        ownFolder.emplace();
    const std::string dir = argc > 3 ? std::string(argv[3]) : ownFolder->path().string();
    const bool swollenOk = swollenFileFigures(dir);

    const std::string file = dir + "/Config.ini";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << contentWith(valueA);
    }

    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    new (shared) Shared{};
    shared->finished = valueA;
    shared->inFlight = valueA;

    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<long> delay(0, maxDelayUs);
    int heldA = 0, heldB = 0, corrupt = 0, wrongValue = 0, leftovers = 0, childErrors = 0;

    for (int i = 0; i < kills; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int value = clapdeck::readVolumeSetting(file);
            for (;;) {
                value = value == valueA ? valueB : valueA;
                shared->inFlight = value;
                try {
                    clapdeck::writeVolumeSetting(file, value);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "save failed: %s\n", error.what());
                    ::_exit(1);
                }
                shared->finished = value;
                ++shared->saves;
            }
        }
        const long us = delay(random);
        const timespec wait{us / 1000000, (us % 1000000) * 1000};
        ::nanosleep(&wait, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            ++childErrors;

        const std::string bytes = readBytes(file);
        const int value = clapdeck::readVolumeSetting(file);
        if (bytes == contentWith(valueA))
            ++heldA;
        else if (bytes == contentWith(valueB))
            ++heldB;
        else
            ++corrupt;
        if (value != shared->finished && value != shared->inFlight)
            ++wrongValue;
        // The child saved nothing after this point; the next one starts from the file.
        shared->finished = value;
        shared->inFlight = value;

        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename() != "Config.ini") {
                ++leftovers;
                std::filesystem::remove(entry.path());
            }
        }
    }

    std::printf("kills: %d (max delay %ld us), saves finished: %ld (%.1f per child)\n", kills,
        maxDelayUs, shared->saves.load(),
        kills ? static_cast<double>(shared->saves.load()) / kills : 0.0);
    std::printf("file held %d: %d, held %d: %d, corrupt: %d, value neither old nor new: %d\n",
        valueA, heldA, valueB, heldB, corrupt, wrongValue);
    std::printf("temporary files left by a kill (removed): %d, children not killed by SIGKILL: "
                "%d\n",
        leftovers, childErrors);
    return (corrupt || wrongValue || childErrors || !swollenOk) ? 1 : 0;
}
