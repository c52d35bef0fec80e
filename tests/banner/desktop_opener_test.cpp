// The strip's one door to the desktop: which addresses may leave, and the program they go to,
// started with the environment the process was started with. xdg-open is a stand-in script on
// PATH that notes its argument and its environment.

#include "desktop_opener.h"
#include "files.h"
#include "start_environment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace clapdeck {
namespace {

TEST(DesktopOpener, OnlyWebAndMailAddressesMayLeave)
{
    struct Row {
        const char* address;
        bool leaves;
    };
    const Row rows[] = {
        {"http://elsewhere.clapdeck.invalid/page", true},
        {"https://elsewhere.clapdeck.invalid/", true},
        {"HTTPS://elsewhere.clapdeck.invalid/", true},
        {"mailto:host@elsewhere.clapdeck.invalid?subject=hi", true},
        {"http:///no-host", false},
        {"mailto:", false},
        {"evilscheme-click://elsewhere/x", false},
        {"file:///etc/hostname", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<p>x</p>", false},
        {"about:blank", false},
        {"ftp://elsewhere.clapdeck.invalid/x", false},
        {"qrc:/page.html", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(mayLeaveForDesktop(QUrl(QString::fromUtf8(row.address))), row.leaves)
            << row.address;
}

// The stand-in appends its argument to a file, a line a call, and leaves its environment in
// another.
class DesktopOpenerLaunch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new test::TempDir;
        const std::string script = s_dir->file("xdg-open");
        test::writeBytes(script,
            "#!/bin/sh\nenv > \"" + s_dir->file("environment") + "\"\nprintf '%s\\n' \"$*\" >> \""
                + s_dir->file("calls") + "\"\n");
        ::chmod(script.c_str(), 0755);
        // Still this process's only thread: the stand-in first on PATH, then the environment
        // as the program found it, then what the program adds for its own libraries.
        const std::string path = s_dir->path().string() + ":" + std::getenv("PATH");
        ::setenv("PATH", path.c_str(), 1);
        keepStartEnvironment();
        ::setenv("CLAPDECK_ADDED_LATER", "1", 1);
    }
    static void TearDownTestSuite() { delete s_dir; }
    // Each test sees its own calls.
    void SetUp() override { std::filesystem::remove(s_dir->file("calls")); }

    // The calls so far, once the last one is `last`.
    static std::string callsUntil(const std::string& last)
    {
        std::string calls;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                calls = test::readBytes(s_dir->file("calls"));
                return calls.ends_with(last + "\n");
            },
            10000))
            << "no call of xdg-open for " << last;
        return calls;
    }

    static test::TempDir* s_dir;
};

test::TempDir* DesktopOpenerLaunch::s_dir = nullptr;

TEST_F(DesktopOpenerLaunch, XdgOpenGetsTheAddressAndTheEnvironmentTheProgramStartedWith)
{
    const std::string address = "https://elsewhere.clapdeck.invalid/a%20b?c=d";
    openOnDesktop(QUrl(QStringLiteral("https://elsewhere.clapdeck.invalid/a b?c=d")));
    EXPECT_EQ(callsUntil(address), address + "\n");
    const std::string environment = test::readBytes(s_dir->file("environment"));
    EXPECT_NE(environment.find("PATH="), std::string::npos);
    EXPECT_EQ(environment.find("CLAPDECK_ADDED_LATER"), std::string::npos);
}

TEST_F(DesktopOpenerLaunch, AnAddressThatMayNotLeaveStartsNothing)
{
    openOnDesktop(QUrl(QStringLiteral("evilscheme-click://elsewhere/x")));
    openOnDesktop(QUrl(QStringLiteral("file:///etc/hostname")));
    // A web address after them, started after them if they were.
    const std::string last = "http://elsewhere.clapdeck.invalid/last";
    openOnDesktop(QUrl(QString::fromStdString(last)));
    EXPECT_EQ(callsUntil(last), last + "\n");
}

} // namespace
} // namespace clapdeck
