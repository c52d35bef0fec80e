// What puts the server's stream-restore table back after the board's moves.
#include "microphone/pulse_restore_guard.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace clapdeck {
namespace {

constexpr const char* kMic = "clapdeck_mic";
constexpr const char* kChromium = "source-output-by-application-name:chromium";
constexpr const char* kObs = "source-output-by-application-name:obs";
constexpr const char* kParec = "source-output-by-application-name:parec";
constexpr const char* kPhone = "source-output-by-media-role:phone";
constexpr const char* kMusic = "sink-input-by-media-role:music";

RestoreEntry entry(const std::string& name, const std::string& device, int mute = 0)
{
    RestoreEntry e;
    e.name = name;
    e.device = device;
    e.mute = mute;
    return e;
}

RestoreEntry withVolume(RestoreEntry e, pa_volume_t volume)
{
    pa_cvolume_set(&e.volume, 2, volume);
    pa_channel_map_init_stereo(&e.channelMap);
    return e;
}

std::vector<std::string> names(const std::vector<RestoreEntry>& entries)
{
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const RestoreEntry& e : entries)
        out.push_back(e.name + "=" + e.device);
    return out;
}

TEST(RestoreChanges, PutsBackOnlyWhatTheMovesChanged)
{
    const std::vector<RestoreEntry> before = {entry(kChromium, "usb_mic"), entry(kObs, ""),
        entry(kMusic, "speakers"), entry(kPhone, "usb_mic")};
    const std::vector<RestoreEntry> after
        = {// Sent to 内放 by a move: back to the microphone it named.
            entry(kChromium, kMic),
            // Had no device: back to none.
            entry(kObs, kMic),
            // Unchanged, or changed by the host in a way that is not a device: left alone.
            entry(kMusic, "speakers", 1), entry(kPhone, "usb_mic"),
            // Made by a move: deleted.
            entry(kParec, kMic)};
    const RestoreChanges changes
        = restoreChanges(before, after, {kChromium, kObs, kParec, kPhone}, kMic);
    EXPECT_EQ(names(changes.writeBack),
        (std::vector<std::string>{std::string(kChromium) + "=usb_mic", std::string(kObs) + "="}));
    EXPECT_EQ(changes.remove, (std::vector<std::string>{kParec}));
}

TEST(RestoreChanges, NothingWhenNothingChanged)
{
    const std::vector<RestoreEntry> table = {entry("a", "x"), entry("b", "")};
    const RestoreChanges changes = restoreChanges(table, table, {"a", "b"}, kMic);
    EXPECT_TRUE(changes.writeBack.empty());
    EXPECT_TRUE(changes.remove.empty());
    // An entry gone meanwhile (the host deleted it) is not made again.
    EXPECT_TRUE(restoreChanges(table, {entry("a", "x")}, {"a", "b"}, kMic).writeBack.empty());
}

// Between the two reads another program, or the host, may change the table too: only what the
// board's own moves wrote is put back.
struct Window {
    const char* what;
    std::vector<RestoreEntry> before;
    std::vector<RestoreEntry> after;
    std::vector<std::string> moved;
};

void PrintTo(const Window& c, std::ostream* out)
{
    *out << c.what;
}

class RestoreChangesWindow : public testing::TestWithParam<Window> { };

TEST_P(RestoreChangesWindow, LeavesOthersChangesAlone)
{
    const Window& c = GetParam();
    const RestoreChanges changes = restoreChanges(c.before, c.after, c.moved, kMic);
    EXPECT_TRUE(changes.writeBack.empty()) << c.what << ": " << names(changes.writeBack)[0];
    EXPECT_TRUE(changes.remove.empty()) << c.what << ": " << changes.remove[0];
}

INSTANTIATE_TEST_SUITE_P(Entries, RestoreChangesWindow,
    testing::Values(Window{"another program's entry sent elsewhere", {entry(kObs, "usb_mic")},
                        {entry(kObs, "headset_mic")}, {kChromium}},
        Window{"another program's entry sent to 内放 by the host", {entry(kObs, "usb_mic")},
            {entry(kObs, kMic)}, {kChromium}},
        Window{"another program's entry made", {}, {entry(kObs, kMic)}, {kChromium}},
        Window{"a moved stream's entry sent elsewhere after the move",
            {entry(kChromium, "usb_mic")}, {entry(kChromium, "headset_mic")}, {kChromium}},
        Window{"a moved stream's entry made, then given no device", {}, {entry(kChromium, "")},
            {kChromium}},
        Window{"a moved stream's entry that named 内放 before", {entry(kChromium, kMic)},
            {entry(kChromium, kMic)}, {kChromium}},
        Window{"a moved stream with no key (no module-stream-restore.id)",
            {entry(kChromium, "usb_mic")}, {entry(kChromium, kMic)}, {""}}));

TEST(RestoreChanges, WritesBackTheDeviceAloneOnceAKey)
{
    // The host raised the program's saved volume and muted it between the reads: the entry
    // keeps both, and only its device goes back. Two streams of one program share its key.
    const std::vector<RestoreEntry> before = {withVolume(entry(kChromium, "usb_mic"), 1000)};
    const std::vector<RestoreEntry> after = {withVolume(entry(kChromium, kMic, 1), 5000)};
    const RestoreChanges changes = restoreChanges(before, after, {kChromium, kChromium}, kMic);
    ASSERT_EQ(changes.writeBack.size(), 1U);
    const RestoreEntry& back = changes.writeBack[0];
    EXPECT_EQ(back.device, "usb_mic");
    EXPECT_EQ(back.mute, 1);
    EXPECT_EQ(back.volume.channels, 2);
    EXPECT_EQ(back.volume.values[0], 5000U);
    EXPECT_TRUE(changes.remove.empty());
}

} // namespace
} // namespace clapdeck
