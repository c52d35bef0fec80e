#include "volume_setting.h"

#include "ini_file.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace clapdeck {

namespace {
constexpr const char* kVolumeSection = "App";
constexpr const char* kVolumeKey = "Volume";
constexpr int kDefaultVolume = 100;
} // namespace

int readVolumeSetting(const std::string& iniFileName, VolumeSource* source)
{
    const IniFile ini(iniFileName);
    const int volume = ini.readInteger(kVolumeSection, kVolumeKey, kDefaultVolume);
    if (source == nullptr)
        return volume;
    struct stat info { };
    if (::stat(iniFileName.c_str(), &info) != 0) {
        *source = errno == ENOENT ? VolumeSource::NoFile : VolumeSource::Unreadable;
    } else if (!S_ISREG(info.st_mode) || ::access(iniFileName.c_str(), R_OK) != 0) {
        *source = VolumeSource::Unreadable;
    } else if (ini.readString(kVolumeSection, kVolumeKey, "\n") == "\n") {
        *source = VolumeSource::NoEntry; // a value never holds a line break
    } else if (ini.readInteger(kVolumeSection, kVolumeKey, 0)
        != ini.readInteger(kVolumeSection, kVolumeKey, 1)) {
        *source = VolumeSource::NotANumber; // the default came through
    } else {
        *source = VolumeSource::Stored;
    }
    return volume;
}

void writeVolumeSetting(const std::string& iniFileName, int position)
{
    IniFile ini(iniFileName);
    ini.writeInteger(kVolumeSection, kVolumeKey, position);
}

} // namespace clapdeck
