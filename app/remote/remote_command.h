// What `clapdeck-remote` is asked to do, read from its command line. Plain C++ (the command
// has no Qt, so that it starts in a few milliseconds).
#pragma once

#include <span>
#include <string>
#include <variant>

namespace clapdeck::remote {

inline constexpr char kUsage[]
    = "usage: clapdeck-remote play N | pause | stop | status | shortcuts";

// The command's exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1; // no board runs, or it refused the call
inline constexpr int kExitUsage = 2;

enum class Verb { Play, Pause, Stop, Status, Shortcuts, Help };

struct Command {
    Verb verb = Verb::Help;
    unsigned effect = 0; // 1..49, for Play
};

// Why the command line was not understood, in one line.
struct UsageError {
    std::string message;
};

// `arguments` are the command line after the program's name. The effect number is decimal,
// 1 to 49, with no sign, space or leading zero; a number outside that is a usage error, told
// without reaching the board.
[[nodiscard]] std::variant<Command, UsageError> parseCommand(
    std::span<const char* const> arguments);

} // namespace clapdeck::remote
