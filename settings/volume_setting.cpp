/*
 * Loads and stores the volume as one INI entry; a load starts from the default and also works out
 * why that default was kept, if it was.
 */
#include "volume_setting.h"

#include "ini_file.h"
#include "integer_text.h"

#include <cstdint>
#include <optional>

namespace clapdeck {

namespace {
// Reading and writing share these names, so both reach the same entry.
constexpr const char* kVolumeSection = "App";
constexpr const char* kVolumeKey = "Volume";
constexpr int kDefaultVolume = 100;
} // namespace

int readVolumeSetting(const std::string& iniFileName, VolumeSource* source)
{
    // One read of the file and one look-up, however large the file.
    const IniSnapshot ini = IniFile(iniFileName).snapshot();
    const std::optional<std::string> text = ini.findString(kVolumeSection, kVolumeKey);
    std::int32_t volume = kDefaultVolume;
    VolumeSource why = VolumeSource::Stored;
    // The file's state is tested first because findString gives nullopt for a missing or
    // unreadable file too; the last test may dereference text only because !text came before it.
    if (ini.state() == IniSnapshot::State::Missing)
        why = VolumeSource::NoFile;
    else if (ini.state() == IniSnapshot::State::Unreadable)
        why = VolumeSource::Unreadable;
    else if (!text)
        why = VolumeSource::NoEntry;
    else if (!valueToInt(*text, volume))
        why = VolumeSource::NotANumber; // volume is still the default
    if (source != nullptr)
        *source = why;
    return volume;
}

void writeVolumeSetting(const std::string& iniFileName, int position)
{
    IniFile ini(iniFileName);
    ini.writeInteger(kVolumeSection, kVolumeKey, position);
}

} // namespace clapdeck
