// The 内放 policy both virtual microphones follow: which source goes in, and the lines it logs.
#include "microphone/microphone_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace clapdeck {
namespace {

// Sets the name and rank alone; the other flags keep ListedSource's defaults. The helpers below
// start from this and flip one flag each, so a case differs from a plain microphone in a single
// respect.
ListedSource microphone(const std::string& name, int priority = 0)
{
    ListedSource source;
    source.name = name;
    source.priority = priority;
    return source;
}

// Carries both the name the policies here are built with and the `ours` flag, so these cases do
// not tell which of the two rules it out.
ListedSource ours()
{
    ListedSource source = microphone("clapdeck_mic");
    source.ours = true;
    return source;
}

ListedSource monitor(const std::string& name)
{
    ListedSource source = microphone(name);
    source.monitor = true;
    return source;
}

// The rank has no default here, so each case has to say how the virtual source compares with the
// devices beside it.
ListedSource virtualSource(const std::string& name, int priority)
{
    ListedSource source = microphone(name, priority);
    source.device = false;
    return source;
}

struct ChoiceCase {
    const char* what;
    std::string defaultSource;
    std::vector<ListedSource> sources;
    // Empty when no source may be taken.
    std::string chosen;
};

void PrintTo(const ChoiceCase& choice, std::ostream* out)
{
    *out << choice.what;
}

class MicrophoneChoice : public testing::TestWithParam<ChoiceCase> { };

// Each case gets a new policy, so no default remembered from another case can sway the choice.
TEST_P(MicrophoneChoice, TakesTheDefaultElseTheBestDevice)
{
    MicrophonePolicy policy("clapdeck_mic");
    EXPECT_EQ(policy.choose(GetParam().defaultSource, GetParam().sources), GetParam().chosen)
        << GetParam().what;
}

// Two cases set rank against kind. "noise-cancel" ties with "builtin" at 0 and is listed after it,
// so only being the default gets it chosen. "virt" at 9000 outranks "high" at 2000 yet loses,
// because without a default only devices compete.
INSTANTIATE_TEST_SUITE_P(Cases, MicrophoneChoice,
    testing::Values(ChoiceCase{"the default microphone", "usb",
                        {microphone("builtin"), microphone("usb")}, "usb"},
        ChoiceCase{"our own source as the default: a device instead", "clapdeck_mic",
            {ours(), microphone("builtin")}, "builtin"},
        ChoiceCase{"a monitor as the default: a device instead", "speakers.monitor",
            {monitor("speakers.monitor"), microphone("builtin")}, "builtin"},
        ChoiceCase{"a default that is not listed: a device instead", "gone",
            {microphone("builtin")}, "builtin"},
        ChoiceCase{"another program's virtual source chosen as the default", "noise-cancel",
            {microphone("builtin"), virtualSource("noise-cancel", 0)}, "noise-cancel"},
        ChoiceCase{"no default: the highest-ranked device", "",
            {microphone("low", 100), microphone("high", 2000), virtualSource("virt", 9000)},
            "high"},
        ChoiceCase{"no default, equal ranks: the first listed", "",
            {microphone("first"), microphone("second")}, "first"},
        ChoiceCase{"only ours and monitors: none", "clapdeck_mic",
            {ours(), monitor("speakers.monitor")}, ""},
        ChoiceCase{"nothing listed: none", "usb", {}, ""}),
    [](const testing::TestParamInfo<ChoiceCase>& info) {
        // GoogleTest allows only letters, digits and underscores in these names, and `what` has
        // spaces and punctuation, so the index is used.
        return "Case" + std::to_string(info.index);
    });

// One policy serves all the calls, and their order matters: the first makes "usb" the remembered
// default that the later ones fall back on.
TEST(MicrophonePolicy, KeepsTheLastRealDefaultWhileTheDefaultIsNone)
{
    MicrophonePolicy policy("clapdeck_mic");
    // "builtin" outranks "usb" 2000 to 100, so a later "usb" can only come from memory, not from
    // rank.
    const std::vector<ListedSource> sources{
        microphone("builtin", 2000), microphone("usb", 100), ours(), monitor("speakers.monitor")};
    EXPECT_EQ(policy.choose("usb", sources), "usb");
    EXPECT_EQ(policy.choose("clapdeck_mic", sources), "usb");
    EXPECT_EQ(policy.choose("speakers.monitor", sources), "usb");
    // Unplugged: the best device until the last default comes back.
    const std::vector<ListedSource> unplugged{microphone("builtin", 2000), ours()};
    EXPECT_EQ(policy.choose("clapdeck_mic", unplugged), "builtin");
    // The fallback to "builtin" did not overwrite the memory, or this would still give "builtin".
    EXPECT_EQ(policy.choose("clapdeck_mic", sources), "usb");
}

TEST(MicrophonePolicy, OpensOnlyWhileRecordedAndThereIsAMicrophone)
{
    EXPECT_TRUE(MicrophonePolicy::opens(true, "usb"));
    EXPECT_FALSE(MicrophonePolicy::opens(false, "usb"));
    EXPECT_FALSE(MicrophonePolicy::opens(true, ""));
}

TEST(MicrophonePolicy, SaysEachChangeOnce)
{
    struct Step {
        bool recorded;
        std::string source;
        // The line update() returns for the step; nullopt when there is nothing new to say.
        std::optional<std::string> line;
    };
    // Each step builds on the state the one before left, so they cannot be reordered. A source
    // that changes while nobody records gives no line (step 7), and recording that starts without
    // a microphone goes straight to the "no microphone" line (step 8).
    const std::vector<Step> steps{
        {false, "usb", std::nullopt},
        {true, "usb", "内放: recorded; the microphone is usb"},
        {true, "usb", std::nullopt},
        {true, "builtin", "内放: recorded; the microphone is builtin"},
        {true, "", "内放: no microphone; clapdeck_mic carries the effects only"},
        {true, "", std::nullopt},
        {false, "", "内放: nobody records; the microphone is let go"},
        {false, "usb", std::nullopt},
        {true, "", "内放: no microphone; clapdeck_mic carries the effects only"},
    };
    MicrophonePolicy policy("clapdeck_mic");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(policy.update(steps[i].recorded, steps[i].source), steps[i].line) << "step " << i;
        EXPECT_EQ(policy.recorded(), steps[i].recorded);
        // While nobody records, source() is empty even if update() was handed a name, as in steps
        // 0 and 7 with "usb".
        EXPECT_EQ(policy.source(), steps[i].recorded ? steps[i].source : std::string());
    }
}

} // namespace
} // namespace clapdeck
