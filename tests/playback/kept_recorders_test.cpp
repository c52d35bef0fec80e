// The record of 内放's recorders on PulseAudio: its text form, and which recorders a starting
// board gives back from it.
#include "microphone/kept_recorders.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace clapdeck {
namespace {

// Indexes are compared only under a matching cookie: the same record looked up with kCookie + 1
// must give nothing back.
constexpr std::uint32_t kCookie = 0xc0ffee;
constexpr std::uint32_t kRescue = 3; // the default source
// The fields are the process, the program and the stream's name. The cases below change one of
// them at a time, and each change alone must break the match.
const RecorderIdentity kCall{"4242", "chromium", "WebRTC capture"};

TEST(KeptRecordersText, KeepsEveryByteOfTheIdentities)
{
    // These strings hold what the text form itself uses: a tab parts fields, a newline ends a
    // line, a backslash starts an escape. The backslash followed by t has to come back as two
    // characters, not as a tab. The index 4294967294 is 2 below 2^32, so it is lost if it passes
    // through a signed 32-bit number.
    const KeptRecorders kept{kCookie,
        {{7, kCall}, {8, {"", "", ""}}, {9, {"1", "a\tb", "line\nbreak \\t \\ end\\"}},
            {4294967294U, {"12", "程序", "欢乐 \"quoted\" 'x' = y"}}}};
    const auto back = parseKeptRecorders(keptRecordersText(kept));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, kept);
    // A record with no recorders is still a valid one: it parses to a value with an empty list,
    // unlike malformed text, which gives no value at all.
    const auto none = parseKeptRecorders(keptRecordersText({kCookie, {}}));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->recorders.empty());
}

struct Malformed {
    const char* what;
    std::string text;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as
// Malformed; a failing case then prints its name.
void PrintTo(const Malformed& c, std::ostream* out)
{
    *out << c.what;
}

class KeptRecordersMalformed : public testing::TestWithParam<Malformed> { };

TEST_P(KeptRecordersMalformed, GivesNothing)
{
    EXPECT_FALSE(parseKeptRecorders(GetParam().text).has_value()) << GetParam().what;
}

// Built during static initialisation from kCall, so it has to stay below kCall in this file.
const std::string kGood = keptRecordersText({kCookie, {{7, kCall}}});

// Each text breaks one rule. The cut of a single byte leaves all but the final newline, so that
// newline alone tells a whole record from a truncated one. 4294967296 is 2^32 and would wrap to
// cookie 0 in 32 bits; -7 would wrap to 4294967289 in a parser that lets a sign through. The lone
// backslash stands right before a tab, which must not be swallowed as part of an escape.
INSTANTIATE_TEST_SUITE_P(Texts, KeptRecordersMalformed,
    testing::Values(Malformed{"empty", ""},
        Malformed{"cut short inside a line", kGood.substr(0, kGood.size() - 3)},
        Malformed{"cut short before its last newline", kGood.substr(0, kGood.size() - 1)},
        Malformed{"another header", "clapdeck kept recorders 2\ncookie\t1\n"},
        Malformed{"no cookie", "clapdeck kept recorders 1\n7\t1\tb\tm\n"},
        Malformed{"a cookie that is not a number", "clapdeck kept recorders 1\ncookie\tx1\n"},
        Malformed{"a cookie too large", "clapdeck kept recorders 1\ncookie\t4294967296\n"},
        Malformed{"a field missing", "clapdeck kept recorders 1\ncookie\t1\n7\t1\tb\n"},
        Malformed{"a field too many", "clapdeck kept recorders 1\ncookie\t1\n7\t1\tb\tm\tx\n"},
        Malformed{"an index with a sign", "clapdeck kept recorders 1\ncookie\t1\n-7\t1\tb\tm\n"},
        Malformed{"an unknown escape", "clapdeck kept recorders 1\ncookie\t1\n7\t1\tb\\x\tm\n"},
        Malformed{"a lone backslash at a field's end",
            "clapdeck kept recorders 1\ncookie\t1\n7\t1\tb\\\tm\n"}));

struct GiveBack {
    const char* what;
    std::uint32_t cookie; // the server's now
    ListedRecorder listed;
    bool givenBack;
};

void PrintTo(const GiveBack& c, std::ostream* out)
{
    *out << c.what;
}

class KeptRecordersGiveBack : public testing::TestWithParam<GiveBack> { };

TEST_P(KeptRecordersGiveBack, OnlyTheSameStreamWhereTheServerRescuedIt)
{
    const GiveBack& c = GetParam();
    // Two entries with different identities, so that a listed recorder has to match the identity
    // kept under its own index, not just one somewhere in the record.
    const KeptRecorders kept{kCookie, {{7, kCall}, {8, {"4243", "parecord", "record"}}}};
    const std::vector<std::uint32_t> back
        = recordersToGiveBack(kept, c.cookie, {c.listed}, kRescue);
    EXPECT_EQ(back,
        c.givenBack ? std::vector<std::uint32_t>{c.listed.index} : std::vector<std::uint32_t>{})
        << c.what;
}

// Each refused case differs from the first in one thing only: the source, the cookie, the index,
// the process, the program or the stream's name.
INSTANTIATE_TEST_SUITE_P(Recorders, KeptRecordersGiveBack,
    testing::Values(GiveBack{"kept, now on the default source", kCookie, {7, kCall, kRescue}, true},
        GiveBack{"kept, sent to another source since", kCookie, {7, kCall, 5}, false},
        GiveBack{"a restarted server (its indexes handed out anew)", kCookie + 1,
            {7, kCall, kRescue}, false},
        GiveBack{"never on record", kCookie, {9, kCall, kRescue}, false},
        GiveBack{"the index of another process's stream", kCookie,
            {7, {"999", "chromium", "WebRTC capture"}, kRescue}, false},
        GiveBack{"the index of another program's stream", kCookie,
            {7, {"4242", "ffmpeg", "WebRTC capture"}, kRescue}, false},
        GiveBack{"another stream of the same program", kCookie,
            {7, {"4242", "chromium", "another capture"}, kRescue}, false},
        GiveBack{"a second recorder kept", kCookie, {8, {"4243", "parecord", "record"}, kRescue},
            true}));

TEST(KeptRecordersGiveBackMany, KeepsTheServersOrderAndSkipsTheRest)
{
    // All three share one identity, so only the index tells them apart. Of those listed, 10 is not
    // on record and 8 sits on source 4, not on kRescue; that leaves 9 and 7, in the listed order
    // and not the record's.
    const KeptRecorders kept{kCookie, {{7, kCall}, {8, kCall}, {9, kCall}}};
    const std::vector<ListedRecorder> listed
        = {{9, kCall, kRescue}, {10, kCall, kRescue}, {8, kCall, 4}, {7, kCall, kRescue}};
    EXPECT_EQ(
        recordersToGiveBack(kept, kCookie, listed, kRescue), (std::vector<std::uint32_t>{9, 7}));
}

// From one look to the next: which recorders chose clapdeck_mic (kOurs), and which of them the
// server moved away with the default source.
constexpr std::uint32_t kOurs = 1;
constexpr std::uint32_t kMic = 2;
// No case makes this the default source, so a recorder found here did not get here by following
// the default.
constexpr std::uint32_t kMonitor = 3;

// The first five values are what goes in, chosenBefore standing for the result of an earlier look;
// chosenNow and sentBack are what must come out.
struct Follow {
    const char* what;
    bool chosenBefore;
    std::uint32_t sourceBefore; // 0: not there
    std::uint32_t defaultBefore;
    std::uint32_t sourceNow;
    std::uint32_t defaultNow;
    bool chosenNow;
    bool sentBack;
};

void PrintTo(const Follow& c, std::ostream* out)
{
    *out << c.what;
}

class KeptRecordersFollow : public testing::TestWithParam<Follow> { };

TEST_P(KeptRecordersFollow, TellsCallsThatChoseItFromFollowers)
{
    const Follow& c = GetParam();
    RecorderLook before;
    before.defaultSource = c.defaultBefore;
    // With 0 the recorder is missing from the earlier look, which makes it one that has just come.
    if (c.sourceBefore != 0)
        before.recorders.push_back({7, kCall, c.sourceBefore});
    RecorderLook now;
    now.defaultSource = c.defaultNow;
    now.recorders.push_back({7, kCall, c.sourceNow});
    now.recorders.push_back({8, {"1", "other", "x"}, kMonitor}); // never on it
    std::vector<KeptRecorder> chosen;
    if (c.chosenBefore)
        chosen.push_back({7, kCall});
    const ChosenRecorders next = followChosen(chosen, before, now, kOurs);
    const std::vector<KeptRecorder> wantedChosen
        = c.chosenNow ? std::vector<KeptRecorder>{{7, kCall}} : std::vector<KeptRecorder>{};
    const std::vector<std::uint32_t> wantedBack
        = c.sentBack ? std::vector<std::uint32_t>{7} : std::vector<std::uint32_t>{};
    EXPECT_EQ(next.chosen, wantedChosen) << c.what;
    EXPECT_EQ(next.sendBack, wantedBack) << c.what;
}

// Being on kOurs counts as a choice only if the default is another source; once made, the choice
// holds while the recorder stays there. It is sent back only when it moved along with the default:
// source 1 to 2 while the default went 1 to 2 gives index 7 in both lists. If the default stayed
// at 2, or the recorder landed on 3 or came from 3, the choice is dropped instead.
INSTANTIATE_TEST_SUITE_P(Looks, KeptRecordersFollow,
    testing::Values(Follow{"comes while a microphone is the default: chose it", false, 0, kMic,
                        kOurs, kMic, true, false},
        Follow{"comes while it is the default: may follow the default", false, 0, kOurs, kOurs,
            kOurs, false, false},
        Follow{"sent to it by the host while it is not the default", false, kMic, kMic, kOurs, kMic,
            true, false},
        Follow{"chose it, and it became the default", true, kOurs, kMic, kOurs, kOurs, true, false},
        Follow{"chose it, moved to the microphone that came", true, kOurs, kOurs, kMic, kMic, true,
            true},
        Follow{"followed the default to the microphone that came", false, kOurs, kOurs, kMic, kMic,
            false, false},
        Follow{"chose it, sent to a monitor by the host", true, kOurs, kMic, kMonitor, kMic, false,
            false},
        Follow{"chose it, sent elsewhere as the default left it", true, kOurs, kOurs, kMonitor,
            kMic, false, false},
        Follow{"chose it, on the new default but from elsewhere", true, kMonitor, kOurs, kMic, kMic,
            false, false}));

TEST(KeptRecordersFollowGone, ARecorderGoneIsForgotten)
{
    // Chosen, on kOurs, and with the default the same in both looks: its absence from the second
    // look is the only reason left to drop it.
    const RecorderLook before{{{7, kCall, kOurs}}, kMic};
    const ChosenRecorders next = followChosen({{7, kCall}}, before, RecorderLook{{}, kMic}, kOurs);
    EXPECT_TRUE(next.chosen.empty());
    EXPECT_TRUE(next.sendBack.empty());
}

} // namespace
} // namespace clapdeck
