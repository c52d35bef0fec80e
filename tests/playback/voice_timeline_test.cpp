// The voice between 内放's capture and player nodes on PipeWire, driven as the graph drives
// them: cycles of one clock, the two nodes in either order within a cycle, a microphone that
// misses cycles, a quantum that changes, and a capture on another, drifting clock. Each frame
// the microphone gives is its own position (left) and its negative (right), so every frame
// played says where it came from.
#include "microphone/voice_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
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

// The microphone's frames `content` on, captured under the cycle position `position` (which a
// late capture takes from the cycle it runs in).
void captureFrom(
    VoiceTimeline& timeline, std::uint64_t position, std::uint64_t content, std::uint32_t frames)
{
    const Captured c(content, frames);
    timeline.capture(position, kClock, c.left.data(), c.right.data(), frames);
}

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

// The capture's cycles as a loaded graph runs them, the player first in each cycle (it waits
// for no other node) and the capture after it: how many cycles' worth of the microphone's
// frames the capture takes in each cycle, under that cycle's position.
struct LateCase {
    const char* name;
    std::vector<int> pattern; // repeated every kEvery cycles from cycle kFirst on; 1 elsewhere
    bool oneChunk; // the frames of several cycles come in one piece
};

TEST(VoiceTimeline, ACaptureThatRunsLateIsAbsorbedOnceItHasBeenSeen)
{
    constexpr std::uint32_t kFrames = 64;
    constexpr int kCycles = 2000;
    constexpr int kFirst = 100;
    constexpr int kEvery = 150;
    const LateCase cases[] = {
        {"late once, then twice in the next cycle", {0, 2}, false},
        {"late by two cycles", {0, 0, 3}, false},
        {"nothing, then two cycles in one piece", {0, 2}, true},
        {"late, twice, late again soon after", {0, 2, 1, 1, 0, 2}, false},
    };
    for (const LateCase& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceTimeline timeline;
        Continuity played;
        std::uint64_t content = 9'000;
        std::uint64_t dryAfterFirst = 0;
        for (int k = 0; k < kCycles; ++k) {
            const std::uint64_t position = 500'000 + static_cast<std::uint64_t>(k) * kFrames;
            const Played p = play(timeline, position, kFrames);
            if (k > 2)
                played.add(p, content);
            const int at = (k - kFirst) % kEvery;
            const int cycles = k >= kFirst && at < static_cast<int>(c.pattern.size())
                ? c.pattern[static_cast<std::size_t>(at)]
                : 1;
            const int pieces = c.oneChunk ? std::min(cycles, 1) : cycles;
            const auto frames = static_cast<std::uint32_t>(c.oneChunk ? cycles : 1) * kFrames;
            for (int piece = 0; piece < pieces; ++piece) {
                captureFrom(timeline, position, content, frames);
                content += frames;
            }
            if (k == kFirst + kEvery - 1)
                dryAfterFirst = timeline.counts().dry;
        }
        const VoiceTimeline::Counts counts = timeline.counts();
        // The first late capture finds the queue dry; after it, the cushion holds.
        EXPECT_GE(dryAfterFirst, 1U);
        EXPECT_EQ(counts.dry, dryAfterFirst);
        EXPECT_EQ(counts.steps, 0U);
        EXPECT_FALSE(played.future);
        // The first event's stand-in and then the frames in order, each the next one, but
        // where a frame was steered (one added or dropped, as the mean of two neighbours).
        EXPECT_LE(played.jumps, static_cast<int>(2 * dryAfterFirst + 2 * counts.slips));
        EXPECT_LE(counts.slips, 3U * kFrames);
        EXPECT_EQ(played.silent, 0U);
    }
}

TEST(VoiceTimeline, AfterAShortDryTheVoiceGoesOnAtOnceAndItsCushionComesBack)
{
    // A cushion of four cycles; the microphone gives nothing for twelve cycles (the voice
    // plays the cushion, runs dry and goes silent), then goes on: the voice is back in the first
    // cycle whose frames are due, not once the cushion is whole again, which steering then brings
    // back.
    constexpr std::uint32_t kFrames = 64;
    constexpr std::uint32_t kCushion = 4 * kFrames;
    VoiceTimeline timeline(kCushion);
    std::uint64_t position = 3'000'000;
    std::uint64_t content = 10'000;
    int silentAfter = 0; // cycles silent once the microphone gives frames again
    float lastPlayed = 0.0F;
    for (int k = 0; k < 3000; ++k) {
        const Played p = play(timeline, position, kFrames);
        const bool gives = k < 100 || k >= 112;
        if (k >= 113 && k < 130 && p.left[kFrames - 1] == 0.0F)
            ++silentAfter;
        if (k == 2999)
            lastPlayed = p.left[kFrames - 1];
        if (gives) {
            captureFrom(timeline, position, content, kFrames);
            content += kFrames;
        }
        position += kFrames;
    }
    EXPECT_EQ(silentAfter, 0);
    // Steered back: the last frame played is the cushion and a cycle behind the newest.
    EXPECT_EQ(lastPlayed, static_cast<float>(content - kFrames - kCushion - 1));
    EXPECT_GT(timeline.counts().slips, 0U);
}

TEST(VoiceTimeline, AGraphThatSkipsCyclesLeavesTheVoiceWhole)
{
    // The whole graph held up (the sound server starved): both nodes' next cycles are
    // thousands of frames on, and the microphone's frames go on where they left off.
    constexpr std::uint32_t kFrames = 64;
    VoiceTimeline timeline;
    Continuity played;
    std::uint64_t position = 1'000'000;
    std::uint64_t content = 40'000;
    for (int k = 0; k < 400; ++k) {
        if (k % 97 == 50)
            position += 68 * kFrames; // cycles the graph did not run
        const Played p = play(timeline, position, kFrames);
        if (k > 2)
            played.add(p, content);
        captureFrom(timeline, position, content, kFrames);
        content += kFrames;
        position += kFrames;
    }
    EXPECT_EQ(timeline.counts().dry, 0U);
    EXPECT_EQ(timeline.counts().steps, 0U);
    EXPECT_EQ(played.jumps, 0);
    EXPECT_EQ(played.silent, 0U);
}

TEST(VoiceTimeline, AHoleAfterAStartAfreshStandsInNothingFromBeforeIt)
{
    // The microphone misses cycles until the voice goes silent, gives one cycle (the voice
    // starts afresh with it), and misses the next, now a longer cycle: the stand-in reaches
    // back a whole longer cycle, past the start, where only silence may come from.
    VoiceTimeline timeline;
    std::uint64_t position = 2'000'000;
    const auto cycle = [&](bool captures, std::uint32_t frames) {
        Played p = play(timeline, position, frames);
        if (captures)
            capture(timeline, position, frames);
        position += frames;
        return p;
    };
    for (int k = 0; k < 20; ++k)
        cycle(true, 256);
    for (int k = 0; k < 3; ++k)
        cycle(false, 256);
    const std::uint64_t restart = position;
    cycle(true, 256);
    cycle(true, 256); // played from the cycle before: the voice has started afresh
    const Played p = cycle(false, 1024);
    for (std::uint32_t i = 0; i < 1024; ++i) {
        ASSERT_TRUE(p.left[i] == 0.0F || p.left[i] >= static_cast<float>(restart))
            << "frame " << i << " plays " << p.left[i] << ", from before " << restart;
    }
}

TEST(VoiceTimeline, CaptureAndPlayerOnTwoThreads)
{
    // The two ends of the queue on threads of their own, each at its own pace within a few
    // cycles of the other: every frame played is one the microphone gave in the last few
    // cycles (a frame read before it was written would be one from a lap of the queue ago).
    constexpr std::uint32_t kFrames = 128;
    constexpr int kCycles = 20'000;
    constexpr int kApart = 3; // cycles either side may run ahead
    constexpr std::uint64_t kOrigin = 7'000;
    VoiceTimeline timeline;
    std::atomic<int> captured{0};
    std::atomic<int> played{0};
    std::thread capturer([&] {
        for (int k = 0; k < kCycles; ++k) {
            while (played.load(std::memory_order_acquire) + kApart < k)
                std::this_thread::yield();
            capture(timeline, kOrigin + static_cast<std::uint64_t>(k) * kFrames, kFrames);
            captured.store(k + 1, std::memory_order_release);
        }
    });
    int stale = 0;
    int voiced = 0;
    for (int k = 0; k < kCycles; ++k) {
        while (captured.load(std::memory_order_acquire) + kApart < k)
            std::this_thread::yield();
        const std::uint64_t position = kOrigin + static_cast<std::uint64_t>(k) * kFrames;
        const Played p = play(timeline, position, kFrames);
        played.store(k + 1, std::memory_order_release);
        const auto oldest = static_cast<float>(position) - 4.0F * kApart * kFrames;
        const auto newest = static_cast<float>(position) + (kApart + 1.0F) * kFrames;
        for (const float v : p.left) {
            voiced += v != 0.0F ? 1 : 0;
            stale += v != 0.0F && (v < oldest || v >= newest) ? 1 : 0;
        }
    }
    capturer.join();
    EXPECT_EQ(stale, 0);
    EXPECT_GT(voiced, kCycles * static_cast<int>(kFrames) / 2);
    EXPECT_EQ(timeline.counts().captured, static_cast<std::uint64_t>(kCycles));
    EXPECT_EQ(timeline.counts().played, static_cast<std::uint64_t>(kCycles));
}

} // namespace
} // namespace clapdeck
