// clapdeck-remote: plays an effect, pauses, stops or asks the state of the running board, for
// desktops' custom shortcuts, Stream Deck tools and scripts. See clapdeck-remote.1.
#include "remote/remote_client.h"
#include "remote/remote_command.h"

#include <cstdio>
#include <span>

namespace {

using namespace clapdeck::remote;

int usageFailure(const UsageError& error)
{
    std::fprintf(stderr, "clapdeck-remote: %s\n", error.message.c_str());
    return kExitUsage;
}

int run(const Command& command)
{
    if (command.verb == Verb::Help) {
        std::printf("%s\n", kUsage);
        return kExitDone;
    }
    const CallResult result = callBoard(sessionBusAddress(), command);
    if (!result.output.empty())
        std::printf("%s\n", result.output.c_str());
    if (!result.error.empty())
        std::fprintf(stderr, "clapdeck-remote: %s\n", result.error.c_str());
    return result.status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 1)
        return kExitUsage;
    const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
    const auto parsed = parseCommand(arguments);
    if (const auto* error = std::get_if<UsageError>(&parsed))
        return usageFailure(*error);
    return run(std::get<Command>(parsed));
}
