// The pipe clapdeck_mic is fed through, in a runtime folder of the test's: the folder is the
// board's alone, the FIFO is opened only when it is one (never through a link), a full pipe
// drops whole frames, and a board's leftovers are removed only where they have its shape.
#include "microphone/source_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace clapdeck {
namespace {

class SourcePipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/clapdeck-pipe-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_runtime = name;
    }
    void TearDown() override { std::system(("rm -rf '" + m_runtime + "'").c_str()); }

    // What the server does: a FIFO at the pipe's path, held open for reading.
    int serve(const SourcePipe& pipe)
    {
        EXPECT_EQ(::mkfifo(pipe.path().c_str(), 0666), 0);
        return ::open(pipe.path().c_str(), O_RDONLY | O_NONBLOCK);
    }

    std::string m_runtime;
};

TEST_F(SourcePipeTest, TheFolderIsTheBoardsAloneAndGoesWithIt)
{
    std::string folder;
    {
        SourcePipe pipe(m_runtime.c_str());
        ASSERT_FALSE(pipe.path().empty()) << pipe.why();
        EXPECT_TRUE(SourcePipe::isBoardsPath(pipe.path(), m_runtime.c_str())) << pipe.path();
        folder = pipe.path().substr(0, pipe.path().rfind('/'));
        struct stat st { };
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        const int reader = serve(pipe);
        ASSERT_TRUE(pipe.open()) << pipe.why();
        ::close(reader);
    }
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "the folder and its FIFO are removed";
}

// A server that reads one cycle at a time: after each write it reads as much as was written.
// What was written before it began reading (a backlog it never catches up on) is let go but for
// the slack; without one, nothing is.
TEST_F(SourcePipeTest, ABacklogThatStaysIsLetGo)
{
    for (const std::size_t backlog : {std::size_t{0}, std::size_t{2000}}) {
        SourcePipe pipe(m_runtime.c_str());
        const int reader = serve(pipe);
        ASSERT_TRUE(pipe.open()) << pipe.why();
        constexpr std::size_t kPiece = 441;
        const std::vector<float> frames(2 * std::max(backlog, kPiece), 0.5f);
        pipe.write(frames.data(), backlog);
        std::vector<float> cycle(2 * kPiece);
        for (int i = 0; i < 200; ++i) {
            pipe.write(frames.data(), kPiece);
            ASSERT_EQ(::read(reader, cycle.data(), kPiece * 8), static_cast<ssize_t>(kPiece * 8));
        }
        int held = 0;
        ASSERT_EQ(::ioctl(reader, FIONREAD, &held), 0);
        EXPECT_LE(static_cast<std::size_t>(held) / 8, SourcePipe::kSlackFrames) << backlog;
        EXPECT_EQ(pipe.trimmed(), backlog > 0 ? backlog - SourcePipe::kSlackFrames : 0);
        EXPECT_EQ(pipe.dropped(), 0U);
        ::close(reader);
    }
}

TEST_F(SourcePipeTest, OpensOnlyAFifoNeverThroughALink)
{
    struct Case {
        const char* what;
        void (*plant)(const std::string& path, const std::string& runtime);
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&, const std::string&) {}},
        {"a file",
            [](const std::string& path, const std::string&) {
                ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
            }},
        {"a link to a FIFO elsewhere",
            [](const std::string& path, const std::string& runtime) {
                const std::string elsewhere = runtime + "/elsewhere";
                ::mkfifo(elsewhere.c_str(), 0600);
                ::symlink(elsewhere.c_str(), path.c_str());
            }},
    };
    for (const Case& c : cases) {
        SourcePipe pipe(m_runtime.c_str());
        c.plant(pipe.path(), m_runtime);
        EXPECT_FALSE(pipe.open()) << c.what;
        EXPECT_FALSE(pipe.why().empty()) << c.what;
    }
}

TEST_F(SourcePipeTest, AFullPipeDropsWholeFrames)
{
    SourcePipe pipe(m_runtime.c_str());
    const int reader = serve(pipe);
    ASSERT_TRUE(pipe.open()) << pipe.why();
    // Pieces longer than the system writes whole, until the pipe is full and then some.
    std::vector<float> piece(2 * 1111, 0.5f);
    const int pipeBytes = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(pipeBytes, 0);
    const std::size_t pieces = static_cast<std::size_t>(pipeBytes) / (1111 * 8) + 4;
    for (std::size_t i = 0; i < pieces; ++i)
        pipe.write(piece.data(), 1111);
    EXPECT_GT(pipe.dropped(), 0U);
    std::size_t read = 0;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        read += static_cast<std::size_t>(n);
    EXPECT_EQ(read % 8, 0U) << "no half frame";
    EXPECT_EQ(read / 8 + pipe.dropped(), pieces * 1111);
    ::close(reader);
}

TEST_F(SourcePipeTest, ALeftoverIsRemovedOnlyWhereItHasTheBoardsShape)
{
    const std::string ours = m_runtime + "/clapdeck-mic-Ab12Cd/feed";
    const std::string strangers[] = {m_runtime + "/clapdeck-mic-Ab12C/feed",
        m_runtime + "/clapdeck-mic-Ab12Cd/other", m_runtime + "/other-Ab12Cd/feed",
        m_runtime + "/clapdeck-mic-../x/feed", "/elsewhere/clapdeck-mic-Ab12Cd/feed"};
    EXPECT_TRUE(SourcePipe::isBoardsPath(ours, m_runtime.c_str()));
    for (const std::string& path : strangers)
        EXPECT_FALSE(SourcePipe::isBoardsPath(path, m_runtime.c_str())) << path;

    // A board's: removed. One whose folder others may enter: left.
    const std::string folder = m_runtime + "/clapdeck-mic-Ab12Cd";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(ours.c_str(), 0600), 0);
    SourcePipe::removeLeftover(ours, m_runtime.c_str());
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(ours.c_str(), 0600), 0);
    SourcePipe::removeLeftover(ours, m_runtime.c_str());
    EXPECT_EQ(::access(ours.c_str(), F_OK), 0);
}

} // namespace
} // namespace clapdeck
