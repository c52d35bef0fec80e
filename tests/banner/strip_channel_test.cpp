// The lines between the board and the web strip's process, both ways: each message is written
// as its line and read back from it, and a line that is none of them is refused. No browser.

#include "strip_channel.h"

#include <gtest/gtest.h>

namespace clapdeck::channel {
namespace {

template <typename Message> struct Case {
    const char* line;
    Message message;
};

TEST(StripChannel, EveryMessageToTheStripIsItsLineAndBack)
{
    const Case<ToStrip> cases[] = {
        {"start", Start{}},
        {"embed 81788934 715 53 #efefef", Embed{81788934, 715, 53, QStringLiteral("#efefef")}},
        {"size 715 53", Size{715, 53}},
        {"load http://info.example/a%20b?x=1", Load{"http://info.example/a%20b?x=1"}},
        {"focus 1", Focus{1}},
        {"blur", Blur{}},
        {"key p 65 33554432 38 97 16 0 1 41",
            Key{true, 65, 0x02000000, 38, 97, 16, false, 1, QStringLiteral("A")}},
        // Text that needs no space and no newline on the wire, whatever it holds.
        {"key r 32 0 65 32 0 1 3 e4bda0200a",
            Key{false, 32, 0, 65, 32, 0, true, 3, QStringLiteral("你 \n")}},
        {"key p 16777219 0 22 65288 0 0 1 -", Key{true, 0x01000003, 0, 22, 65288, 0, false, 1, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(encode(c.message), QByteArray(c.line));
        const std::optional<ToStrip> read = decodeToStrip(c.line);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == c.message);
    }
}

TEST(StripChannel, EveryMessageToTheBoardIsItsLineAndBack)
{
    const Case<ToBoard> cases[] = {
        {"loaded 1", Loaded{true}},
        {"loaded 0", Loaded{false}},
        {"open https://elsewhere.example/x", Open{"https://elsewhere.example/x"}},
        {"want-focus", WantFocus{}},
        {"leave next", Leave{true}},
        {"leave prev", Leave{false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(encode(c.message), QByteArray(c.line));
        const std::optional<ToBoard> read = decodeToBoard(c.line);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(*read == c.message);
    }
}

TEST(StripChannel, LinesThatAreNoMessageAreRefused)
{
    for (const char* line : {"", "start now", "embed 1 2 3", "embed x 715 53 #efefef", "size 715",
             "size 715 tall", "load", "load a b", "focus", "focus one", "key p 65 0 38 97 16 0 1",
             "key x 65 0 38 97 16 0 1 -", "key p 65 0 38 97 16 2 1 -", "key p A 0 38 97 16 0 1 -",
             "loaded 1", "open x", "nonsense"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(decodeToStrip(line).has_value());
    }
    for (const char* line : {"", "loaded", "loaded yes", "open", "open a b", "want-focus now",
             "leave", "leave up", "start"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(decodeToBoard(line).has_value());
    }
}

} // namespace
} // namespace clapdeck::channel
