// clapdeck-remote's command line: what each is read as, and which are usage errors (exit 2,
// told without reaching the board).
#include "remote/remote_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using clapdeck::remote::Command;
using clapdeck::remote::parseCommand;
using clapdeck::remote::UsageError;
using clapdeck::remote::Verb;

struct Row {
    std::vector<const char*> arguments;
    // Decides which alternative of the parse result the row expects: with a verb it must hold a
    // Command, without one a UsageError.
    std::optional<Verb> verb; // nothing: a usage error
    // Compared only on rows that have a verb; those that name no number leave it 0, so the parser
    // must report 0 there too.
    unsigned effect = 0;
};

// Quotes each argument so that an empty one or a leading space stays visible in a failure:
// {"play", " 14"} becomes ` "play" " 14"`.
std::string shown(const std::vector<const char*>& arguments)
{
    std::string text;
    for (const char* argument : arguments)
        text += std::string(" \"") + argument + "\"";
    return text.empty() ? "(nothing)" : text;
}

TEST(RemoteCommandLine, ReadsEachVerbAndRefusesTheRest)
{
    // The numbers sit on both sides of the range's ends: 1 and 49 pass, 0 and 50 fail. 4294967310
    // is 2^32 + 14, so a parser that let it wrap in 32 bits would take it for 14.
    const std::vector<Row> rows = {
        {{"play", "1"}, Verb::Play, 1},
        {{"play", "14"}, Verb::Play, 14},
        {{"play", "49"}, Verb::Play, 49},
        {{"pause"}, Verb::Pause},
        {{"stop"}, Verb::Stop},
        {{"status"}, Verb::Status},
        {{"shortcuts"}, Verb::Shortcuts},
        {{"--help"}, Verb::Help},
        {{"help"}, Verb::Help},
        {{}, std::nullopt},
        {{"Play", "1"}, std::nullopt},
        {{"bogus"}, std::nullopt},
        {{"play"}, std::nullopt},
        {{"play", "0"}, std::nullopt},
        {{"play", "50"}, std::nullopt},
        {{"play", "100"}, std::nullopt},
        {{"play", "-1"}, std::nullopt},
        {{"play", "+1"}, std::nullopt},
        {{"play", "01"}, std::nullopt},
        {{"play", "14a"}, std::nullopt},
        {{"play", " 14"}, std::nullopt},
        {{"play", ""}, std::nullopt},
        {{"play", "4294967310"}, std::nullopt},
        {{"play", "14", "15"}, std::nullopt},
        {{"pause", "now"}, std::nullopt},
        {{"stop", "1"}, std::nullopt},
        {{"status", "--json"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(shown(row.arguments));
        const auto parsed = parseCommand(row.arguments);
        if (!row.verb) {
            const auto* error = std::get_if<UsageError>(&parsed);
            // Stops the whole test, not just this row, since the next line dereferences the
            // pointer; get_if gives null when the result holds a Command.
            ASSERT_NE(error, nullptr);
            EXPECT_NE(error->message.find("usage: clapdeck-remote"), std::string::npos);
            continue;
        }
        const auto* command = std::get_if<Command>(&parsed);
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->verb, *row.verb);
        EXPECT_EQ(command->effect, row.effect);
    }
}

TEST(RemoteCommandLine, SaysWhichNumberIsRefused)
{
    const std::vector<const char*> arguments = {"play", "50"};
    const auto parsed = parseCommand(arguments);
    const auto* error = std::get_if<UsageError>(&parsed);
    ASSERT_NE(error, nullptr);
    // The refused argument is expected back in its quotes, along with the allowed range.
    EXPECT_NE(error->message.find("\"50\""), std::string::npos) << error->message;
    EXPECT_NE(error->message.find("1 to 49"), std::string::npos) << error->message;
}

} // namespace
