// What puts the server's stream-restore table back after the board's moves.
#include "microphone/pulse_restore_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clapdeck {
namespace {

RestoreEntry entry(const std::string& name, const std::string& device, int mute = 0)
{
    RestoreEntry e;
    e.name = name;
    e.device = device;
    e.mute = mute;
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
    const std::vector<RestoreEntry> before
        = {entry("source-output-by-application-name:chromium", "usb_mic"),
            entry("source-output-by-application-name:obs", ""),
            entry("sink-input-by-media-role:music", "speakers"),
            entry("source-output-by-media-role:phone", "usb_mic")};
    const std::vector<RestoreEntry> after
        = {// Sent to 内放 by a move: back to the microphone it named.
            entry("source-output-by-application-name:chromium", "clapdeck_mic"),
            // Had no device: back to none.
            entry("source-output-by-application-name:obs", "clapdeck_mic"),
            // Unchanged, or changed by the host in a way that is not a device: left alone.
            entry("sink-input-by-media-role:music", "speakers", 1),
            entry("source-output-by-media-role:phone", "usb_mic"),
            // Made by a move: deleted.
            entry("source-output-by-application-name:parec", "clapdeck_mic")};
    const RestoreChanges changes = restoreChanges(before, after);
    EXPECT_EQ(names(changes.writeBack),
        (std::vector<std::string>{"source-output-by-application-name:chromium=usb_mic",
            "source-output-by-application-name:obs="}));
    EXPECT_EQ(
        changes.remove, (std::vector<std::string>{"source-output-by-application-name:parec"}));
}

TEST(RestoreChanges, NothingWhenNothingChanged)
{
    const std::vector<RestoreEntry> table = {entry("a", "x"), entry("b", "")};
    const RestoreChanges changes = restoreChanges(table, table);
    EXPECT_TRUE(changes.writeBack.empty());
    EXPECT_TRUE(changes.remove.empty());
    // An entry gone meanwhile (the host deleted it) is not made again.
    EXPECT_TRUE(restoreChanges(table, {entry("a", "x")}).writeBack.empty());
}

} // namespace
} // namespace clapdeck
