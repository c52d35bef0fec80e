#pragma once

#include <string>

namespace clapdeck {

// The volume entry of the settings file: section "App", key "Volume".

// The stored volume, or 100 when the file, the section or the key is missing or the value is not
// a number. Not clamped: the caller clamps it to the slider's range.
int readVolumeSetting(const std::string& iniFileName);

// Stores position as the volume. Throws IniFileError ("Unable to write to " + iniFileName) when
// the file cannot be written.
void writeVolumeSetting(const std::string& iniFileName, int position);

} // namespace clapdeck
