#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace clapdeck {

// Raised when an INI file cannot be written. what() is "Unable to write to " followed by the
// file name exactly as it was given to IniFile.
class IniFileError : public std::runtime_error {
public:
    explicit IniFileError(const std::string& fileName);
};

// Converts integer text the way the settings have always been read: spaces (only spaces) before
// the number, at most one sign, then decimal digits or a hexadecimal prefix ("$", "x", "X",
// "0x", "0X") with at most 8 significant digits taken as a signed 32-bit pattern. Nothing may
// follow the number and a decimal value must fit in 32 bits. Returns false (and leaves value
// alone) when the text is not such a number.
bool textToInt(std::string_view text, std::int32_t& value);

// One INI file with the private-profile rules: section and key names match without regard to
// (ASCII) case, blanks around names in the file are ignored, only the first section of a name is
// searched and the first key of a name wins, lines starting with ";" are comments. A write
// edits the text in place: every other byte of the file stays as it was.
//
// The file is read afresh for every call and replaced atomically on every write (a temporary
// file beside it, flushed and renamed over it), so a crash leaves either the old or the new file.
class IniFile {
public:
    // Longest value readString returns, in characters.
    static constexpr std::size_t kMaxValueLength = 2047;

    // fileName is a path in the locale's encoding; it is not opened here.
    explicit IniFile(std::string fileName);

    const std::string& fileName() const { return m_fileName; }

    // The value of key in section, with space, tab and VT around it dropped and then one pair of
    // matching quotes (" or ') removed, cut to kMaxValueLength characters. Returns defaultValue
    // (without trailing spaces, also cut) when the file, the section or the key is missing or
    // the file cannot be read.
    std::string readString(
        std::string_view section, std::string_view key, std::string_view defaultValue) const;

    // readString with an empty default; a "0x"/"0X" prefix on a text of at least three
    // characters becomes "$", then textToInt. defaultValue when any of that fails.
    int readInteger(std::string_view section, std::string_view key, int defaultValue) const;

    // Sets key in section to value, written exactly as given. An existing key keeps its spelling
    // and place; a missing key goes right after the last key line of the section; a missing
    // section goes at the end of the file. The file is created when missing (folders are not).
    // Throws IniFileError when the file cannot be written.
    void writeString(std::string_view section, std::string_view key, std::string_view value);

    // writeString with the value in decimal.
    void writeInteger(std::string_view section, std::string_view key, int value);

private:
    std::string m_fileName;
};

} // namespace clapdeck
