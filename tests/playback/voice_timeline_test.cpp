// The voice between 内放's capture and player nodes on PipeWire, driven as the graph drives
// them: cycles of one clock, the two nodes in either order within a cycle, a microphone that
// misses cycles, a quantum that changes, and a capture on another, drifting clock. Each frame
// the microphone gives is its own position (left) and its negative (right), so every frame
// played says where it came from.
#include "microphone/voice_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace clapdeck {
namespace {

constexpr std::uint32_t kClock = 31;

// The microphone's frames for a cycle at `position`.
struct Captured {
    std::vector<float> left;
    std::vector<float> right;
    Captured(std::uint64_t position, std::uint32_t frames) : left(frames), right(frames)
    {
        for (std::uint32_t i = 0; i < frames; ++i) {
            left[i] = static_cast<float>(position + i);
            right[i] = -static_cast<float>(position + i);
        }
    }
};

struct Played {
    std::vector<float> left;
    std::vector<float> right;
};

void capture(VoiceTimeline& timeline, std::uint64_t position, std::uint32_t frames,
    std::uint32_t clock = kClock)
{
    const Captured c(position, frames);
    timeline.capture(position, clock, c.left.data(), c.right.data(), frames);
}

Played play(VoiceTimeline& timeline, std::uint64_t position, std::uint32_t frames,
    std::uint32_t clock = kClock)
{
    Played p{std::vector<float>(frames), std::vector<float>(frames)};
    timeline.play(position, clock, p.left.data(), p.right.data(), frames);
    return p;
}

// Cycle k's order of the two nodes: true when the capture runs first.
using Order = bool (*)(int cycle);

struct OrderCase {
    const char* name;
    Order captureFirst;
};

// One clock, 1024 frames a cycle, the microphone missing the cycles in [stallFrom, stallTo):
// the player gets exactly the frames of the cycle before its own; for the first two missed,
// the last cycle the microphone gave, then silence.
void runOneClock(Order captureFirst, int stallFrom, int stallTo)
{
    constexpr std::uint32_t kFrames = 1024;
    constexpr int kCycles
        = 60; // past the capacity, so that a missed cycle's slots hold older frames
    VoiceTimeline timeline;
    const std::uint64_t origin = 5'000'000; // the graph has run a while
    for (int k = 0; k < kCycles; ++k) {
        const std::uint64_t position = origin + static_cast<std::uint64_t>(k) * kFrames;
        const bool captures = k < stallFrom || k >= stallTo;
        if (captures && captureFirst(k))
            capture(timeline, position, kFrames);
        const Played p = play(timeline, position, kFrames);
        if (captures && !captureFirst(k))
            capture(timeline, position, kFrames);
        // The cycle whose frames it plays: the one before, or for the first two cycles the
        // microphone missed, the last it gave; none for the rest.
        int source = k - 1;
        if (source >= stallFrom && source < stallTo)
            source = source - stallFrom < 2 ? stallFrom - 1 : -1;
        const std::uint64_t from = origin + static_cast<std::uint64_t>(source) * kFrames;
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            const float want = source >= 0 ? static_cast<float>(from + i) : 0.0F;
            ASSERT_EQ(p.left[i], want) << "cycle " << k << " frame " << i;
            ASSERT_EQ(p.right[i], -want) << "cycle " << k << " frame " << i;
        }
    }
}

const OrderCase kOrders[] = {
    {"player first", [](int) { return false; }},
    {"capture first", [](int) { return true; }},
    {"alternating", [](int k) { return k % 2 == 0; }},
    {"irregular", [](int k) { return (k * 7 + k / 3) % 5 < 2; }},
};

TEST(VoiceTimeline, OneCycleLateWhicheverNodeRunsFirst)
{
    for (const OrderCase& order : kOrders) {
        SCOPED_TRACE(order.name);
        runOneClock(order.captureFirst, 1000, 1000);
    }
}

TEST(VoiceTimeline, MissedCyclesCostTheirFramesOnlyAndTheVoiceComesBack)
{
    for (const OrderCase& order : kOrders) {
        SCOPED_TRACE(order.name);
        for (const auto& [from, to] : {std::pair{40, 45}, std::pair{40, 41}, std::pair{40, 42}}) {
            SCOPED_TRACE(testing::Message() << "cycles " << from << " to " << to << " missed");
            runOneClock(order.captureFirst, from, to);
        }
    }
}

// Frames played in order: each one the next of the microphone's, but for `jumps` places.
struct Continuity {
    int jumps = 0;
    std::uint64_t silent = 0;
    std::uint64_t played = 0;
    bool future = false; // a frame the microphone had not given yet
    float last = -1.0F;
    void add(const Played& p, std::uint64_t newest)
    {
        for (const float v : p.left) {
            ++played;
            if (v == 0.0F) {
                ++silent;
                continue;
            }
            future = future || v >= static_cast<float>(newest);
            if (last >= 0.0F && v != last + 1.0F)
                ++jumps;
            last = v;
        }
    }
};

TEST(VoiceTimeline, AChangedQuantumJumpsOnceAtMostAndStaysOneCycleLate)
{
    for (const auto& [from, to] : {std::pair{1024U, 128U}, std::pair{128U, 1024U}}) {
        SCOPED_TRACE(testing::Message() << from << " to " << to << " frames");
        VoiceTimeline timeline;
        Continuity c;
        std::uint64_t position = 1'000'000;
        for (int k = 0; k < 60; ++k) {
            const std::uint32_t frames = k < 30 ? from : to;
            capture(timeline, position, frames);
            const Played p = play(timeline, position, frames);
            if (k > 0)
                c.add(p, position);
            if (k == 59) { // well after the change: the cycle before, exactly
                EXPECT_EQ(p.left[0], static_cast<float>(position - frames));
            }
            position += frames;
        }
        EXPECT_LE(timeline.counts().steps, 1U);
        EXPECT_LE(c.jumps, static_cast<int>(VoiceTimeline::kFadeFrames) + 1); // one step, faded
        EXPECT_EQ(c.silent, 0U);
        EXPECT_FALSE(c.future);
    }
}

TEST(VoiceTimeline, ACaptureOnAnotherDriftingClockPlaysOnWithRareSteps)
{
    // The microphone's clock runs 500 ppm fast, at 1024 frames a cycle; the player's at 256:
    // a minute of cycles of both, in the order their times come.
    constexpr double kRate = 48000.0;
    constexpr std::uint32_t kCaptureFrames = 1024;
    constexpr std::uint32_t kPlayerFrames = 256;
    constexpr double kDrift = 1.0005;
    VoiceTimeline timeline;
    Continuity c;
    std::uint64_t capturePosition = 77'000;
    std::uint64_t playerPosition = 3'000'000;
    double captureAt = 0.0;
    double playerAt = 0.0;
    while (playerAt < 60.0) {
        if (captureAt <= playerAt) {
            capture(timeline, capturePosition, kCaptureFrames, 5);
            capturePosition += kCaptureFrames;
            captureAt += kCaptureFrames / (kRate * kDrift);
        } else {
            const Played p = play(timeline, playerPosition, kPlayerFrames, 9);
            if (playerAt > 0.1)
                c.add(p, capturePosition);
            playerPosition += kPlayerFrames;
            playerAt += kPlayerFrames / kRate;
        }
    }
    EXPECT_TRUE(timeline.separateClocks());
    EXPECT_EQ(c.silent, 0U);
    EXPECT_FALSE(c.future);
    // 500 ppm is 24 frames a second: the window around the cushion holds for most of a minute.
    EXPECT_LE(timeline.counts().steps, 2U);
    EXPECT_GT(c.played, static_cast<std::uint64_t>(59 * kRate));
}

TEST(VoiceTimeline, StepsAreFadedInWithoutAClick)
{
    // A 440 Hz tone at full scale through another clock drifting 5000 ppm (a step every few
    // seconds) and through a changed quantum: from one frame to the next it moves by 0.058 at most,
    // a step by up to 2.
    constexpr double kRate = 48000.0;
    constexpr double kStep = 2.0 * 3.14159265358979 * 440.0 / kRate;
    const auto tone = [&](std::uint64_t position, std::uint32_t frames) {
        std::vector<float> v(frames);
        for (std::uint32_t i = 0; i < frames; ++i)
            v[i] = static_cast<float>(std::sin(kStep * static_cast<double>(position + i)));
        return v;
    };
    struct Case {
        const char* name;
        std::uint32_t captureClock;
        double drift; // the capture's clock against the player's
        std::uint32_t before, after; // the player's cycle before and after half-time
    };
    const Case cases[] = {
        {"another clock, drifting fast", 5, 1.005, 256, 256},
        {"a quantum changed from 1024 to 128", kClock, 1.0, 1024, 128},
        {"a quantum changed from 128 to 1024", kClock, 1.0, 128, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceTimeline timeline;
        const bool one = c.captureClock == kClock;
        std::uint64_t capturePosition = 77'000;
        std::uint64_t playerPosition = one ? capturePosition : 3'000'000;
        double captureAt = 0.0;
        double playerAt = 0.0;
        float last = 0.0F;
        float worst = 0.0F;
        std::uint64_t counted = 0;
        while (playerAt < 30.0) {
            const std::uint32_t frames = playerAt < 15.0 ? c.before : c.after;
            const std::uint32_t captureFrames = one ? frames : 1024;
            if (one || captureAt <= playerAt) {
                const std::vector<float> v = tone(capturePosition, captureFrames);
                timeline.capture(
                    capturePosition, c.captureClock, v.data(), v.data(), captureFrames);
                capturePosition += captureFrames;
                captureAt += captureFrames / (kRate * c.drift);
                if (!one)
                    continue;
            }
            Played p = play(timeline, playerPosition, frames);
            for (const float v : p.left) {
                if (playerAt > 0.1)
                    worst = std::max(worst, std::abs(v - last));
                last = v;
                ++counted;
            }
            playerPosition += frames;
            playerAt += frames / kRate;
        }
        EXPECT_GT(timeline.counts().steps, 0U) << "the case takes a step";
        EXPECT_LT(worst, 0.1F) << "largest move from one frame to the next";
        EXPECT_GT(counted, 0U);
    }
}

} // namespace
} // namespace clapdeck
