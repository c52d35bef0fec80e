#include "remote/remote_command.h"

#include "effect_count.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace clapdeck::remote {

namespace {

// An effect number is read as at most two digits.
static_assert(kEffectCount <= 99);

// "1 to 49", as the usage errors name the effects.
std::string effectRange()
{
    return "1 to " + std::to_string(kEffectCount);
}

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

std::optional<unsigned> effectNumber(std::string_view text)
{
    if (text.empty() || text.size() > 2 || text.front() == '0')
        return std::nullopt;
    unsigned number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > static_cast<unsigned>(kEffectCount))
        return std::nullopt;
    return number;
}

UsageError usage(std::string problem)
{
    return UsageError{std::move(problem) + "\n" + kUsage};
}

} // namespace

std::variant<Command, UsageError> parseCommand(std::span<const char* const> arguments)
{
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
    if (arguments.size() != 2)
        return usage("play takes one effect number, " + effectRange());
    const std::optional<unsigned> effect = effectNumber(arguments[1]);
    if (!effect)
        return usage(
            "no effect \"" + std::string(arguments[1]) + "\": the effects are " + effectRange());
    return Command{Verb::Play, *effect};
}

} // namespace clapdeck::remote
