#include "ini_file.h"
#include "temp_dir.h"
#include "volume_setting.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace clapdeck {
namespace {

class VolumeSettingTest : public test::TempDirTest { };

// The value handed to the slider (which clamps it to 0..100) for a given settings file.
TEST_F(VolumeSettingTest, RestoreTable)
{
    struct Row {
        std::optional<std::string> text; // nullopt: no settings file
        int expected;
    };
    const Row rows[] = {
        {std::nullopt, 100},
        {"", 100},
        {"[Other]\nVolume=35\n", 100}, // no section App
        {"[App]\nLevel=35\n", 100}, // no key Volume
        {"Volume=35\n[App]\n", 100}, // before any section
        {"[App]\n;Volume=35\n", 100}, // a comment
        {"[App]\nVolume=35\n", 35},
        {"[app]\r\nVOLUME = 35\r\n", 35},
        {"\xEF\xBB\xBF[App]\nVolume=35\n", 35},
        {"[App]\nVolume=0\n", 0},
        {"[App]\nVolume=0x23\n", 35},
        {"[App]\nVolume=0X23\n", 35},
        {"[App]\nVolume=$23\n", 35},
        {"[App]\nVolume=x23\n", 35},
        {"[App]\nVolume=-5\n", -5}, // the slider clamps to 0
        {"[App]\nVolume=250\n", 250}, // the slider clamps to 100
        {"[App]\nVolume=abc\n", 100},
        {"[App]\nVolume=\n", 100},
        {"[App]\nVolume=\"\"\n", 100},
        {"[App]\nVolume=$FFFFFFFF\n", -1},
        {"[App]\nVolume=0xFFFFFFFF\n", -1},
        {"[App]\nVolume=-$10\n", -16},
        {"[App]\nVolume=$100000000\n", 100},
        {"[App]\nVolume=2147483648\n", 100},
        {"[App]\nVolume=-2147483648\n", INT32_MIN},
        {"[App]\nVolume= 35\n", 35}, // blanks around a value are the file's
        {"[App]\nVolume=\t35\t\n", 35},
        {"[App]\nVolume=\" 35\"\n", 35}, // spaces before a number are allowed
        {"[App]\nVolume=\"35 \"\n", 100}, // ... nothing after it
        {"[App]\nVolume=\"\t35\"\n", 100}, // ... and no tab before it
        {"[App]\nVolume='35'\n", 35},
        {"[App]\nVolume=0x\n", 100},
        {"[App]\nVolume=0x-5\n", 100},
        {"[App]\nVolume=+35\n", 35},
        {"[App]\nVolume=035\n", 35},
        {"[App]\nVolume=35.0\n", 100},
        {"[App]\nVolume=35\nVolume=70\n", 35},
        {"[App]\n[App]\nVolume=35\n", 100},
    };
    const std::string file = path("Config.ini");
    for (const Row& row : rows) {
        std::filesystem::remove(file);
        if (row.text)
            writeBytes(file, *row.text);
        EXPECT_EQ(readVolumeSetting(file), row.expected)
            << (row.text ? *row.text : std::string("<no file>"));
    }

    std::filesystem::remove(file);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(readVolumeSetting(file), 100) << "unreadable settings file";
}

TEST_F(VolumeSettingTest, SaveCreatesThenReplacesTheEntry)
{
    const std::string file = path("Config.ini");
    writeVolumeSetting(file, 42);
    EXPECT_EQ(readBytes(file), "[App]\nVolume=42\n");
    EXPECT_EQ(readVolumeSetting(file), 42);

    writeBytes(file, "[Window]\r\nLeft=10\r\n\r\n[App]\r\nvolume=0x23\r\nTheme=dark\r\n");
    writeVolumeSetting(file, 0);
    EXPECT_EQ(readBytes(file), "[Window]\r\nLeft=10\r\n\r\n[App]\r\nvolume=0\r\nTheme=dark\r\n");
    EXPECT_EQ(readVolumeSetting(file), 0);
}

TEST_F(VolumeSettingTest, SaveFailureRaisesWithTheFileName)
{
    const std::string file = path("Config.ini");
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    try {
        writeVolumeSetting(file, 50);
        FAIL() << "no error";
    } catch (const IniFileError& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to write to " + file);
    }
    // Every later attempt fails the same way.
    EXPECT_THROW(writeVolumeSetting(file, 50), IniFileError);
}

} // namespace
} // namespace clapdeck
