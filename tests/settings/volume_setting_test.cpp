#include "files.h"
#include "ini_file.h"
#include "volume_setting.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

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

// A figure from /proc/self for this process; nullopt where the kernel does not give it.
std::optional<long> procFigure(const char* file, const std::string& name)
{
    std::ifstream in(std::string("/proc/self/") + file);
    std::string label;
    long value = 0;
    while (in >> label) {
        if (label == name && in >> value)
            return value;
    }
    return std::nullopt;
}

// What body costs this process: bytes it read (rchar counts every read call) and how far its
// peak resident memory rose above what it held before, in bytes.
struct Cost {
    std::optional<long> bytesRead;
    std::optional<long> peakGrowth;
    double seconds = 0;
};

template <typename Body> Cost measure(Body body)
{
    // Writing 5 to clear_refs brings the peak (VmHWM) down to the current resident size.
    std::ofstream clearRefs("/proc/self/clear_refs");
    const bool peakReset = static_cast<bool>(clearRefs << "5" << std::flush);
    const std::optional<long> residentBefore = procFigure("status", "VmRSS:");
    const std::optional<long> readBefore = procFigure("io", "rchar:");
    const auto start = std::chrono::steady_clock::now();
    body();
    Cost cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::optional<long> readAfter = procFigure("io", "rchar:");
    const std::optional<long> peakAfter = procFigure("status", "VmHWM:");
    if (readBefore && readAfter)
        cost.bytesRead = *readAfter - *readBefore;
    if (peakReset && residentBefore && peakAfter)
        cost.peakGrowth = (*peakAfter - *residentBefore) * 1024;
    return cost;
}

// A settings file swollen to 50 MB is read once at start and held once in memory, whatever its
// lines look like; a save copes with it the same way. The times are printed, not checked.
TEST_F(VolumeSettingTest, HugeFileIsReadOnceInAboutItsOwnSize)
{
    constexpr std::size_t kSize = std::size_t{50} << 20;
    struct Row {
        const char* name;
        const char* head;
        const char* unit; // repeated to 50 MB
        const char* entry;
    };
    const Row rows[] = {
        {"blank lines, the section at the end", "", "\n", "[App]\nVolume=35\n"},
        {"other keys in the section", "[App]\n", "k=v\n", "Volume=35\n"},
        {"one long line in the section", "[App]\n", "x", "\nVolume=35\n"},
    };
    const std::string file = path("Config.ini");
    for (const Row& row : rows) {
        std::string text = row.head;
        const std::string unit = row.unit;
        text.reserve(kSize + 64);
        while (text.size() < kSize)
            text += unit;
        text += row.entry;
        test::writeBytes(file, text);
        const auto size = static_cast<long>(text.size());
        text = std::string();

        VolumeSource source{};
        int volume = 0;
        const Cost read = measure([&] { volume = readVolumeSetting(file, &source); });
        EXPECT_EQ(volume, 35) << row.name;
        EXPECT_EQ(source, VolumeSource::Stored) << row.name;

        const Cost save = measure([&] { writeVolumeSetting(file, 70); });
        EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(size)) << row.name;
        EXPECT_EQ(readVolumeSetting(file), 70) << row.name;

        for (const auto& [what, cost] : {std::pair{"read", read}, std::pair{"save", save}}) {
            std::printf("%s, %s: %.0f ms, %.1f MiB read, peak +%.1f MiB\n", row.name, what,
                cost.seconds * 1000, cost.bytesRead.value_or(-1) / 1048576.0,
                cost.peakGrowth.value_or(-1) / 1048576.0);
            // Generous bounds: the file is read once and held once. (Reading it line by line
            // into a list took 32 times its size.)
            if (cost.bytesRead) {
                EXPECT_LT(*cost.bytesRead, size * 3 / 2) << row.name << ", " << what;
            }
            if (cost.peakGrowth) {
                EXPECT_LT(*cost.peakGrowth, size * 3 / 2) << row.name << ", " << what;
            }
        }
    }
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
