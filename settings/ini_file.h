#pragma once

#include <cstddef>
#include <optional>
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

// The text of an INI file as it was read once, for any number of look-ups with IniFile's reading
// rules without reading the file again. A look-up goes once over the text from its start to the
// key (or to the end of the section) and allocates only for the value it finds.
class IniSnapshot {
public:
    // What the read found: the file's text, no file, or a file that could not be read (not a
    // regular file, no permission, a read error). Only a Read snapshot has entries.
    enum class State { Read, Missing, Unreadable };

    State state() const { return m_state; }

    // The value IniFile::readString returns for an existing key, or nullopt when the file, the
    // section or the key is missing.
    std::optional<std::string> findString(std::string_view section, std::string_view key) const;

    // As IniFile::readString and IniFile::readInteger, on this text.
    std::string readString(
        std::string_view section, std::string_view key, std::string_view defaultValue) const;
    int readInteger(std::string_view section, std::string_view key, int defaultValue) const;

private:
    friend class IniFile;
    IniSnapshot(State state, std::string text);

    State m_state;
    std::string m_text;
};

// One INI file with the private-profile rules: section and key names match without regard to
// (ASCII) case, blanks around names in the file are ignored, only the first section of a name is
// searched and the first key of a name wins, lines starting with ";" are comments. A write
// edits the text in place: every other byte of the file stays as it was.
//
// readString and readInteger read the whole file afresh for every call; snapshot() reads it once
// for several look-ups. Reading takes time and memory in proportion to the file's size (about the
// size itself), whatever its lines look like, and no size is refused.
//
// A write replaces the file atomically (a temporary file beside it, flushed and renamed over it),
// so a crash leaves either the old or the new file. When the folder refuses a new file, an
// existing file that may be written is changed in place instead: the new length is reserved on
// disk before any byte is written, so a full disk or a file size limit fails the write with the
// old bytes intact (a crash or an I/O error during that write can still leave a mix).
class IniFile {
public:
    // Longest value readString returns, in characters.
    static constexpr std::size_t kMaxValueLength = 2047;

    // fileName is a path in the locale's encoding; it is not opened here.
    explicit IniFile(std::string fileName);

    const std::string& fileName() const { return m_fileName; }

    // Reads the whole file once.
    IniSnapshot snapshot() const;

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
