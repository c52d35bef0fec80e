// The board's small files in its own folder under the user's runtime folder: made private,
// replaced whole, and never read or written through what another user could lay there.
#include "microphone/background_write.h"
#include "microphone/runtime_file.h"

#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace clapdeck {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeFile, MakesAPrivateFolderAndReplacesTheFileWhole)
{
    test::TempDir runtime;
    const RuntimeFile file("kept", runtime.path().string());
    ASSERT_TRUE(file.usable());
    EXPECT_FALSE(file.read().has_value());
    ASSERT_TRUE(file.write("first\n"));
    struct stat info { };
    ASSERT_EQ(::lstat(runtime.file(RuntimeFile::kFolderName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(file.write("second, longer\n"));
    EXPECT_EQ(file.read(), std::optional<std::string>("second, longer\n"));
    ASSERT_TRUE(file.write(""));
    EXPECT_EQ(file.read(), std::optional<std::string>(""));
    // Nothing is left beside it: each write's temporary file was renamed over it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry :
        fs::directory_iterator(runtime.path() / RuntimeFile::kFolderName))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(RuntimeFile, NoRuntimeFolderNoFile)
{
    // A relative folder given, and none given while $XDG_RUNTIME_DIR is relative.
    ::setenv("XDG_RUNTIME_DIR", "relative/runtime", 1);
    for (const char* dir : {"relative/dir", ""}) {
        const RuntimeFile file("kept", dir);
        EXPECT_FALSE(file.usable()) << dir;
        EXPECT_FALSE(file.write("x")) << dir;
        EXPECT_FALSE(file.read().has_value()) << dir;
    }
}

// What another user (or a program of this one's gone wrong) may have laid where the folder or
// the file goes.
enum class Laid { OpenFolder, FolderLink, FileLink, Fifo, LargeFile };

struct LaidCase {
    const char* what;
    Laid laid;
    bool writes; // the write goes ahead, replacing what was laid (never through it)
};

void PrintTo(const LaidCase& c, std::ostream* out)
{
    *out << c.what;
}

class RuntimeFileLaid : public testing::TestWithParam<LaidCase> { };

void lay(const test::TempDir& runtime, Laid laid, const std::string& elsewhere)
{
    const fs::path folder = runtime.path() / RuntimeFile::kFolderName;
    if (laid == Laid::FolderLink) {
        fs::create_directory(elsewhere);
        fs::permissions(elsewhere, fs::perms::owner_all);
        fs::create_directory_symlink(elsewhere, folder);
        return;
    }
    fs::create_directory(folder);
    fs::permissions(folder, laid == Laid::OpenFolder ? fs::perms::all : fs::perms::owner_all);
    const std::string path = (folder / "kept").string();
    if (laid == Laid::FileLink) {
        test::writeBytes(elsewhere, "theirs");
        fs::create_symlink(elsewhere, path);
    } else if (laid == Laid::Fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (laid == Laid::LargeFile) {
        test::writeBytes(path, std::string(RuntimeFile::kMaxBytes + 1, 'x'));
    }
}

TEST_P(RuntimeFileLaid, IsNeitherReadNorFollowed)
{
    const LaidCase& c = GetParam();
    test::TempDir runtime;
    test::TempDir other;
    const std::string elsewhere = other.file("target");
    lay(runtime, c.laid, elsewhere);
    const RuntimeFile file("kept", runtime.path().string());
    EXPECT_FALSE(file.read().has_value()) << c.what;
    EXPECT_EQ(file.write("ours\n"), c.writes) << c.what;
    if (c.writes) {
        EXPECT_EQ(file.read(), std::optional<std::string>("ours\n")) << c.what;
    }
    // Whatever the link pointed at is as it was.
    if (c.laid == Laid::FileLink) {
        EXPECT_EQ(test::readBytes(elsewhere), "theirs") << c.what;
    }
    if (c.laid == Laid::FolderLink) {
        EXPECT_FALSE(fs::exists(fs::path(elsewhere) / "kept")) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Laid, RuntimeFileLaid,
    testing::Values(LaidCase{"a folder others may enter", Laid::OpenFolder, false},
        LaidCase{"a link in the folder's place", Laid::FolderLink, false},
        LaidCase{"a link in the file's place", Laid::FileLink, true},
        LaidCase{"a FIFO in the file's place", Laid::Fifo, true},
        LaidCase{"a file too large to be ours", Laid::LargeFile, true}));

// Written on a thread of its own: the file ends with the last text posted, written whole, once
// the writer is gone, however quickly texts came.
TEST(BackgroundWrite, TheLastTextPostedIsWhatIsLeft)
{
    test::TempDir runtime;
    const RuntimeFile file("kept", runtime.path().string());
    for (int round = 0; round < 20; ++round) {
        {
            BackgroundWrite writer(file, "the test's file");
            for (int i = 0; i <= round * 10; ++i)
                writer.post("text " + std::to_string(round) + "." + std::to_string(i) + "\n");
        }
        EXPECT_EQ(file.read(),
            std::optional<std::string>(
                "text " + std::to_string(round) + "." + std::to_string(round * 10) + "\n"));
    }
    // A writer that never got a text starts no thread and leaves the file as it was.
    {
        BackgroundWrite idle(file, "the test's file");
    }
    EXPECT_EQ(file.read(), std::optional<std::string>("text 19.190\n"));
}

// What the writer's thread read, once it has (for 5 s at the most).
BackgroundWrite::Read readWhenDone(BackgroundWrite& writer)
{
    BackgroundWrite::Read read;
    for (int wait = 0; wait < 5000 && !read.done; ++wait) {
        read = writer.readResult();
        if (!read.done)
            ::usleep(1000);
    }
    return read;
}

// The record a board before this one left is read on the writer's thread, as it was before
// anything posted is written over it, however soon a text comes.
TEST(BackgroundWrite, ReadsAheadOfWhatItWrites)
{
    test::TempDir runtime;
    const RuntimeFile file("kept", runtime.path().string());
    for (int round = 0; round < 20; ++round) {
        const std::string before = "left " + std::to_string(round) + "\n";
        ASSERT_TRUE(file.write(before));
        {
            BackgroundWrite writer(file, "the test's file");
            EXPECT_FALSE(writer.readResult().done);
            writer.readAhead();
            writer.post("written " + std::to_string(round) + "\n");
            const BackgroundWrite::Read read = readWhenDone(writer);
            ASSERT_TRUE(read.done);
            EXPECT_EQ(read.text, std::optional<std::string>(before));
        }
        EXPECT_EQ(
            file.read(), std::optional<std::string>("written " + std::to_string(round) + "\n"));
    }
    // No file yet: read, with nothing in it.
    test::TempDir empty;
    BackgroundWrite writer(RuntimeFile("kept", empty.path().string()), "the test's file");
    writer.readAhead();
    const BackgroundWrite::Read read = readWhenDone(writer);
    ASSERT_TRUE(read.done);
    EXPECT_FALSE(read.text.has_value());
}

// Asked again, the writer reads the file as it is then: what another writer left since, never
// the text of the read before, not even when that read is still under way.
TEST(BackgroundWrite, ReadsAgainWhenAskedAgain)
{
    test::TempDir runtime;
    const RuntimeFile file("kept", runtime.path().string());
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(file.write("at the start\n"));
        BackgroundWrite writer(file, "the test's file");
        writer.readAhead();
        // Every other round, asked again while the first read may be under way.
        if (round % 2 == 0) {
            ASSERT_TRUE(readWhenDone(writer).done);
        }
        ASSERT_TRUE(file.write("left later\n"));
        writer.readAhead();
        const BackgroundWrite::Read read = readWhenDone(writer);
        ASSERT_TRUE(read.done);
        EXPECT_EQ(read.text, std::optional<std::string>("left later\n")) << "round " << round;
    }
}

} // namespace
} // namespace clapdeck
