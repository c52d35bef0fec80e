/*
 * Turns text into a signed 32-bit number in two stages: one scan finds the sign, the base and
 * where the digits start, then a decimal or hexadecimal converter takes all the rest. The
 * converters return nullopt at the first character that is not a digit, so trailing spaces fail
 * too. The caller's value is assigned only after a conversion has succeeded.
 */
#include "integer_text.h"

#include <optional>
#include <string>

namespace clapdeck {

namespace {

// What comes before the digits: the leading spaces, the sign and the base's prefix.
struct NumberStart {
    std::size_t digits = 0; // where the digits begin
    bool negative = false;
    bool hex = false;
};

NumberStart readNumberStart(std::string_view text)
{
    NumberStart start;
    // A reference, so each step of i moves start.digits itself: "  -0x1F" ends with digits at 5,
    // negative and hex set.
    std::size_t& i = start.digits;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        start.negative = text[i] == '-';
        ++i;
    }
    if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        start.hex = true;
        // A zero without an x after it is left in place as a digit, so "0" still converts.
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        start.hex = true;
        i += 2;
    }
    return start;
}

std::optional<std::uint32_t> hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint32_t>(c - 'A' + 10);
    return std::nullopt;
}

// Hexadecimal digits are a 32-bit pattern; a minus sign negates it without a range check.
std::optional<std::int32_t> hexValue(std::string_view digits, bool negative)
{
    std::uint32_t result = 0;
    for (const char c : digits) {
        const std::optional<std::uint32_t> digit = hexDigit(c);
        // Tested before the shift by one digit, so the product cannot wrap; leading zeros cost
        // nothing.
        if (!digit || result > 0x0FFFFFFFu)
            return std::nullopt;
        result = result * 16 + *digit;
    }
    // Unsigned negation wraps by definition: "-$1" becomes 0xFFFFFFFF, which is -1.
    if (negative)
        result = 0u - result;
    return static_cast<std::int32_t>(result);
}

// Decimal digits must give a value that fits in 32 bits once signed.
std::optional<std::int32_t> decimalValue(std::string_view digits, bool negative)
{
    std::int64_t result = 0;
    for (const char c : digits) {
        // Keeps result at or below 2147483649, well inside 64 bits; the exact limit is tested
        // after the sign is applied, so -2147483648 passes and 2147483648 fails.
        if (c < '0' || c > '9' || result > 214748364)
            return std::nullopt;
        result = result * 10 + (c - '0');
    }
    if (negative)
        result = -result;
    if (result > INT32_MAX || result < INT32_MIN)
        return std::nullopt;
    return static_cast<std::int32_t>(result);
}

} // namespace

bool textToInt(std::string_view text, std::int32_t& value)
{
    const NumberStart start = readNumberStart(text);
    const std::string_view digits = text.substr(start.digits);
    if (digits.empty())
        return false; // no digit at all: "", "-", "$", "0x", ...
    const std::optional<std::int32_t> result
        = start.hex ? hexValue(digits, start.negative) : decimalValue(digits, start.negative);
    if (!result)
        return false;
    value = *result;
    return true;
}

bool valueToInt(std::string_view text, std::int32_t& value)
{
    // "0x1F" goes on as "$1F" and gives 31; "-0x1F" does not start with the zero, so textToInt
    // handles its prefix itself.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string dollar = "$";
        dollar.append(text.substr(2));
        return textToInt(dollar, value);
    }
    return textToInt(text, value);
}

} // namespace clapdeck
