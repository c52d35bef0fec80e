/*
 * Turns the command line into a Command or a usage error, without touching the bus. The first
 * argument is looked up in a table of verbs; then the number of arguments is checked, and for play
 * the effect number as well. Each rejection passes through usage, which adds the usage line to the
 * problem.
 */
#include "remote/remote_command.h"

#include "effect_count.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace clapdeck::remote {

namespace {

// "1 to 49", as the usage errors name the effects.
std::string effectRange()
{
    return "1 to " + std::to_string(kEffectCount);
}

// Names match exactly, case included. The size must equal the number of rows: a spare element
// would hold an empty name paired with Play, the first Verb.
constexpr std::array<std::pair<std::string_view, Verb>, 7> kVerbs{{
    {"play", Verb::Play},
    {"pause", Verb::Pause},
    {"stop", Verb::Stop},
    {"status", Verb::Status},
    {"shortcuts", Verb::Shortcuts},
    {"help", Verb::Help},
    {"--help", Verb::Help},
}};

std::optional<Verb> verbNamed(std::string_view name)
{
    for (const auto& [verbName, verb] : kVerbs)
        if (verbName == name)
            return verb;
    return std::nullopt;
}

UsageError usage(std::string problem)
{
    return UsageError{std::move(problem) + "\n" + kUsage};
}

} // namespace

std::variant<Command, UsageError> parseCommand(std::span<const char* const> arguments)
{
    // Must come before arguments[0], which an empty span does not have.
    if (arguments.empty())
        return usage("nothing to do");
    const std::string_view name = arguments[0];
    const std::optional<Verb> verb = verbNamed(name);
    if (!verb)
        return usage("unknown command \"" + std::string(name) + "\"");
    if (*verb != Verb::Play) {
        if (arguments.size() > 1)
            return usage(std::string(name) + " takes no argument");
        return Command{*verb};
    }
    // The count is checked before the value, so arguments[1] exists below. "play 7" gives
    // Command{Verb::Play, 7}.
    if (arguments.size() != 2)
        return usage("play takes one effect number, " + effectRange());
    const std::optional<int> effect = effectNumber(arguments[1]);
    if (!effect)
        return usage(
            "no effect \"" + std::string(arguments[1]) + "\": the effects are " + effectRange());
    return Command{Verb::Play, static_cast<unsigned>(*effect)};
}

} // namespace clapdeck::remote
