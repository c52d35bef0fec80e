// The program's stored microphone as WirePlumber files it: its key from a stream's properties,
// and the stored devices read back from the state file's text.
#include "microphone/stored_choice.h"

#include <gtest/gtest.h>
#include <spa/utils/dict.h>

#include <map>
#include <string>
#include <vector>

namespace clapdeck {
namespace {

// The dict borrows the vector's array instead of copying it, so it is good only while items lives;
// the key comes back as a string of its own.
std::string keyOf(const std::vector<spa_dict_item>& items)
{
    // Zeroed flags leave the dict unmarked as sorted, which matters because the cases list their
    // properties in no sorted order.
    spa_dict dict{};
    dict.items = items.data();
    dict.n_items = static_cast<std::uint32_t>(items.size());
    return choiceKey(&dict);
}

TEST(StoredChoiceKey, NamesTheProgramByTheFirstIdentifyingProperty)
{
    struct Case {
        const char* what;
        std::vector<spa_dict_item> items;
        // Empty when the properties yield no key.
        const char* key;
    };
    // In the first three cases a property of lower rank is listed ahead of the winner, so taking
    // the first one in the dict would fail. The key starts with the media class less its
    // "Stream/".
    const std::vector<Case> cases = {
        {"a role comes first",
            {{"media.class", "Stream/Input/Audio"}, {"application.name", "Chromium"},
                {"media.role", "Communication"}},
            "Input/Audio:media.role:Communication"},
        {"an application id before its name",
            {{"media.class", "Stream/Input/Audio"}, {"application.name", "Chromium"},
                {"application.id", "org.chromium"}},
            "Input/Audio:application.id:org.chromium"},
        {"the program's name before the stream's",
            {{"media.class", "Stream/Input/Audio"}, {"media.name", "RecordStream"},
                {"application.name", "parec"}, {"node.name", "parec"}},
            "Input/Audio:application.name:parec"},
        {"the node's name last", {{"media.class", "Stream/Input/Audio"}, {"node.name", "rec"}},
            "Input/Audio:node.name:rec"},
        {"nothing that names a program", {{"media.class", "Stream/Input/Audio"}}, ""},
        {"no media class", {{"application.name", "parec"}}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyOf(c.items), c.key) << c.what;
    EXPECT_EQ(choiceKey(nullptr), "");
}

TEST(StoredChoices, ReadsTheTargetsOfTheStreamGroupOnly)
{
    // Only lines in [restore-stream] whose name ends in ":target" count, so the volume line adds
    // nothing, and neither does the last line, whose key is empty.
    const std::map<std::string, std::string> choices
        = storedChoices("[other]\n"
                        "Input/Audio:application.name:elsewhere:target=nope\n"
                        "[restore-stream]\n"
                        "# a comment\n"
                        "Input/Audio:application.name:parec:volume=1.0\n"
                        "Input/Audio:application.name:parec:target=usb_mic\n"
                        "Input/Audio:application.name:my\\scall\\ex\\oy\\c\\\\z:target=a\\sb\\\\c\n"
                        "Output/Audio:media.role:Music:target=speakers\n"
                        "broken line\n"
                        ":target=\n");
    const std::map<std::string, std::string> expected = {
        {"Input/Audio:application.name:parec", "usb_mic"},
        {"Input/Audio:application.name:my call=x[y]\\z", "a b\\c"},
        {"Output/Audio:media.role:Music", "speakers"},
    };
    EXPECT_EQ(choices, expected);
    EXPECT_TRUE(storedChoices("").empty());
}

TEST(StoredChoices, PathFollowsTheStateHome)
{
    EXPECT_EQ(storedChoicesPath("/s", "/h"), "/s/wireplumber/restore-stream");
    EXPECT_EQ(storedChoicesPath(nullptr, "/h"), "/h/.local/state/wireplumber/restore-stream");
    // A relative state home is passed over for the home folder, as if it were unset.
    EXPECT_EQ(storedChoicesPath("relative", "/h"), "/h/.local/state/wireplumber/restore-stream");
    EXPECT_EQ(storedChoicesPath(nullptr, nullptr), "");
    // An empty state home counts as unset too, and a relative home gives no path at all, so the
    // result never depends on the working directory.
    EXPECT_EQ(storedChoicesPath("", "here"), "");
}

} // namespace
} // namespace clapdeck
