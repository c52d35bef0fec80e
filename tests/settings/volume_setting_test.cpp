#include "files.h"
#include "ini_file.h"
#include "volume_setting.h"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace clapdeck {
namespace {

class VolumeSettingTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string path(const std::string& name) const { return m_tmp.file(name); }

    test::TempDir m_tmp;
};

// The value handed to the slider (which clamps it to 0..100) for a given settings file.
TEST_F(VolumeSettingTest, RestoreTable)
{
    struct Row {
        std::optional<std::string> text; // nullopt: no settings file
        int expected;
    };
    // How text becomes a number is IniFile::readInteger's table (ini_file_test); these rows
    // are the entry's own: where it is looked for, the default, and that the number is handed
    // on unclamped.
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
        {"[App]\nVolume=-5\n", -5}, // the slider clamps to 0
        {"[App]\nVolume=250\n", 250}, // the slider clamps to 100
        {"[App]\nVolume=$FFFFFFFF\n", -1},
        {"[App]\nVolume=abc\n", 100},
        {"[App]\nVolume=\n", 100},
        {"[App]\nVolume=35\nVolume=70\n", 35},
        {"[App]\n[App]\nVolume=35\n", 100},
    };
    const std::string file = path("Config.ini");
    for (const Row& row : rows) {
        std::filesystem::remove(file);
        if (row.text)
            test::writeBytes(file, *row.text);
        EXPECT_EQ(readVolumeSetting(file), row.expected)
            << (row.text ? *row.text : std::string("<no file>"));
    }

    std::filesystem::remove(file);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(readVolumeSetting(file), 100) << "unreadable settings file";
}

// For the diagnostic trail: why the default came back, told apart from a stored 100.
TEST_F(VolumeSettingTest, SaysWhereTheVolumeCameFrom)
{
    const std::string file = path("Config.ini");
    const struct {
        std::optional<std::string> text;
        VolumeSource source;
    } rows[] = {
        {std::nullopt, VolumeSource::NoFile},
        {"[App]\nVolume=100\n", VolumeSource::Stored},
        {"[App]\nVolume=-5\n", VolumeSource::Stored},
        {"[Other]\nVolume=35\n", VolumeSource::NoEntry},
        {"[App]\nVolume=\n", VolumeSource::NotANumber},
        {"[App]\nVolume=abc\n", VolumeSource::NotANumber},
    };
    for (const auto& row : rows) {
        std::filesystem::remove(file);
        if (row.text)
            test::writeBytes(file, *row.text);
        VolumeSource source{};
        readVolumeSetting(file, &source);
        EXPECT_EQ(source, row.source) << (row.text ? *row.text : "<no file>");
    }
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    VolumeSource source{};
    EXPECT_EQ(readVolumeSetting(file, &source), 100);
    EXPECT_EQ(source, VolumeSource::Unreadable);
}

TEST_F(VolumeSettingTest, SaveCreatesThenReplacesTheEntry)
{
    const std::string file = path("Config.ini");
    writeVolumeSetting(file, 42);
    EXPECT_EQ(test::readBytes(file), "[App]\nVolume=42\n");
    EXPECT_EQ(readVolumeSetting(file), 42);

    test::writeBytes(file, "[Window]\r\nLeft=10\r\n\r\n[App]\r\nvolume=0x23\r\nTheme=dark\r\n");
    writeVolumeSetting(file, 0);
    EXPECT_EQ(
        test::readBytes(file), "[Window]\r\nLeft=10\r\n\r\n[App]\r\nvolume=0\r\nTheme=dark\r\n");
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
