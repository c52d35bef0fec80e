// How many effects the board has (the buttons Button1 to Button49, the files Sound/1.mp3 to
// Sound/49.mp3), and how every way of reaching the board from outside writes an effect's
// number. Plain C++, so that clapdeck-remote, which has no Qt, reads it too.
#pragma once

#include <optional>
#include <string_view>

namespace clapdeck {

inline constexpr int kEffectCount = 49;

// The effect `text` names: decimal, 1 to kEffectCount, with no sign, space or leading zero;
// nothing for any other text.
constexpr std::optional<int> effectNumber(std::string_view text)
{
    if (text.empty() || text.front() == '0')
        return std::nullopt;
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
        if (number > kEffectCount)
            return std::nullopt;
    }
    return number;
}

} // namespace clapdeck
