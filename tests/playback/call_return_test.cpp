// Which capture streams a starting board sends back to 内放 (clapdeck_mic).
#include "microphone/call_return.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace clapdeck {
namespace {

constexpr const char* kMic = "clapdeck_mic";

struct Case {
    const char* what;
    // Rows leave the id at 0. Next come the name asked for, the name a mixer set, a target id,
    // where "-1" and "" both mean no other target, and whether it is on the node already.
    CaptureStream stream;
    bool givenBack;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class CallReturn : public testing::TestWithParam<Case> { };

TEST_P(CallReturn, GivesBackOnlyCallsThatWereOnTheNode)
{
    const Case& c = GetParam();
    CaptureStream stream = c.stream;
    // A nonzero id shows that the result carries the stream's own id, not a default 0.
    stream.id = 7;
    const std::vector<std::uint32_t> back = callsToGiveBack({stream}, kMic);
    EXPECT_EQ(back, c.givenBack ? std::vector<std::uint32_t>{7} : std::vector<std::uint32_t>{})
        << c.what;
}

// A mixer's choice outranks the name asked for: kMic then "usb_mic" stays away, "" then kMic comes
// back.
INSTANTIATE_TEST_SUITE_P(Streams, CallReturn,
    testing::Values(
        Case{"asked for it, moved away when the board ended", {0, kMic, "", "-1", false}, true},
        Case{"asked for it, nothing in the metadata", {0, kMic, "", "", false}, true},
        Case{"on the node already", {0, kMic, "", "", true}, false},
        Case{"follows the default", {0, "", "", "-1", false}, false},
        Case{"asked for another microphone", {0, "usb_mic", "", "", false}, false},
        Case{"asked for it, then sent to another by a mixer", {0, kMic, "usb_mic", "", false},
            false},
        Case{"asked for it, then sent to another by id", {0, kMic, "", "42", false}, false},
        Case{"sent to it by a mixer", {0, "", kMic, "-1", false}, true},
        Case{"a name that only begins like it", {0, "clapdeck_mic_feed", "", "", false}, false}));

TEST(CallReturnStreams, KeepsTheOrderAndSkipsTheRest)
{
    // Stream 4 names no microphone and 5 is already on the node, which leaves 3 and 6.
    const std::vector<CaptureStream> streams = {
        {3, kMic, "", "-1", false},
        {4, "", "", "", false},
        {5, kMic, "", "", true},
        {6, "", kMic, "", false},
    };
    EXPECT_EQ(callsToGiveBack(streams, kMic), (std::vector<std::uint32_t>{3, 6}));
}

} // namespace
} // namespace clapdeck
