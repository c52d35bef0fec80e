// Integer text as the settings file holds it.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <string_view>

namespace clapdeck {

// Converts integer text the way the settings have always been read: spaces (only spaces) before
// the number, at most one sign, then decimal digits or a hexadecimal prefix ("$", "x", "X",
// "0x", "0X") with at most 8 significant digits taken as a signed 32-bit pattern. Nothing may
// follow the number and a decimal value must fit in 32 bits. Returns false (and leaves value
// alone) when the text is not such a number.
bool textToInt(std::string_view text, std::int32_t& value);

// How an INI value is taken as a number: a "0x"/"0X" prefix on a text of at least three
// characters becomes "$", then textToInt. Returns false (and leaves value alone) when that is
// not a number.
bool valueToInt(std::string_view text, std::int32_t& value);

} // namespace clapdeck
