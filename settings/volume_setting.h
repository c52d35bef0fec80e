#pragma once

#include <string>

namespace clapdeck {

// The volume entry of the settings file: section "App", key "Volume".

// Where a restored volume came from: the file, or the default for one of these reasons.
enum class VolumeSource { Stored, NoFile, Unreadable, NoEntry, NotANumber };

// The stored volume, or 100 when the file, the section or the key is missing or the value is not
// a number. Not clamped: the caller clamps it to the slider's range. `source`, when given, says
// which. The file is read once, whatever its size.
int readVolumeSetting(const std::string& iniFileName, VolumeSource* source = nullptr);

// Stores position as the volume. Throws IniFileError ("Unable to write to " + iniFileName) when
// the file cannot be written.
void writeVolumeSetting(const std::string& iniFileName, int position);

} // namespace clapdeck
