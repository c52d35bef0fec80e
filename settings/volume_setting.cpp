#include "volume_setting.h"

#include "ini_file.h"

namespace clapdeck {

namespace {
constexpr const char* kVolumeSection = "App";
constexpr const char* kVolumeKey = "Volume";
constexpr int kDefaultVolume = 100;
} // namespace

int readVolumeSetting(const std::string& iniFileName)
{
    const IniFile ini(iniFileName);
    return ini.readInteger(kVolumeSection, kVolumeKey, kDefaultVolume);
}

void writeVolumeSetting(const std::string& iniFileName, int position)
{
    IniFile ini(iniFileName);
    ini.writeInteger(kVolumeSection, kVolumeKey, position);
}

} // namespace clapdeck
