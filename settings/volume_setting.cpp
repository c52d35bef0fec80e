#include "volume_setting.h"

#include "ini_file.h"

namespace clapdeck {

namespace {
constexpr const char* volumeSection = "App";
constexpr const char* volumeKey = "Volume";
constexpr int defaultVolume = 100;
} // namespace

int readVolumeSetting(const std::string& iniFileName)
{
    const IniFile ini(iniFileName);
    return ini.readInteger(volumeSection, volumeKey, defaultVolume);
}

void writeVolumeSetting(const std::string& iniFileName, int position)
{
    IniFile ini(iniFileName);
    ini.writeInteger(volumeSection, volumeKey, position);
}

} // namespace clapdeck
