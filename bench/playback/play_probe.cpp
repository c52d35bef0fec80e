// A console front end to the engine for measurements and end-to-end tests: opens the
// default output, then reads commands from stdin, one per line:
//   play <file>    stop the current effect, create a stream for <file>, play it
//   pause | resume | stop
//   state          prints the current channel's activity (0-3)
//   quit
// Every command answers one line: "<command> <CLOCK_MONOTONIC ns at the engine call> <result>".
#include "bass.h"

#include <ctime>
#include <iostream>
#include <string>

namespace {

long long nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
        std::cout << "init-failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    HSTREAM current = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string command = line.substr(0, line.find(' '));
        long long at = 0;
        long long result = 0;
        if (command == "play") {
            const std::string path = line.size() > 5 ? line.substr(5) : std::string();
            if (current != 0)
                BASS_ChannelStop(current);
            const long long before = nowNs();
            current = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0);
            const long long created = nowNs();
            BASS_ChannelSetAttribute(current, BASS_ATTRIB_VOL, 1.0f);
            at = nowNs();
            BASS_ChannelPlay(current, FALSE);
            result = created - before;  // ns spent creating the stream
        } else if (command == "pause") {
            at = nowNs();
            result = BASS_ChannelPause(current);
        } else if (command == "resume") {
            at = nowNs();
            result = BASS_ChannelPlay(current, FALSE);
        } else if (command == "stop") {
            at = nowNs();
            result = BASS_ChannelStop(current);
        } else if (command == "state") {
            at = nowNs();
            result = BASS_ChannelIsActive(current);
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown" << std::endl;
            continue;
        }
        std::cout << command << ' ' << at << ' ' << result << std::endl;
    }
    BASS_Free();
    return 0;
}
