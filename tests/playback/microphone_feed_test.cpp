// What clapdeck_mic carries on PulseAudio, paced, without a server: the effects come as the
// speakers' stream pulls them (one clock), the voice as a microphone delivers (another), and
// what is handed to the pipe is judged frame by frame. The effects are numbered frames (each
// frame's value is its number), so that a frame lost, repeated or out of order shows.
#include "microphone/microphone_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace clapdeck {
namespace {

constexpr int kRate = 44100;
constexpr std::size_t kHold = kRate * 15 / 1000;

// Everything handed to the pipe, left channel.
struct Pipe {
    std::vector<float> left;
    static void write(void* self, const float* frames, std::size_t count)
    {
        auto* pipe = static_cast<Pipe*>(self);
        for (std::size_t i = 0; i < count; ++i)
            pipe->left.push_back(frames[2 * i]);
    }
};

// Numbered frames: frame n is n + 1 on both channels (0 is silence).
std::vector<float> numbered(std::uint64_t first, std::size_t count)
{
    std::vector<float> frames(count * 2);
    for (std::size_t i = 0; i < count; ++i)
        frames[2 * i] = frames[2 * i + 1] = static_cast<float>(first + i + 1);
    return frames;
}

// How the numbers in `left` go on: each step +1, a dropped frame (+2), a repeated one (0),
// anything else.
struct Steps {
    std::size_t drops = 0;
    std::size_t repeats = 0;
    std::size_t broken = 0;
};
Steps stepsOf(const std::vector<float>& left)
{
    Steps steps;
    float last = 0;
    for (const float value : left) {
        if (value == 0)
            continue; // silence before the effects came
        if (last != 0) {
            const float step = value - last;
            if (step == 2)
                ++steps.drops;
            else if (step == 0)
                ++steps.repeats;
            else if (step != 1)
                ++steps.broken;
        }
        last = value;
    }
    return steps;
}

struct LeadCase {
    const char* name;
    std::vector<std::size_t> pieces; // the speakers' pieces, in turn
    std::size_t replaceEvery; // every this many pieces, one is written over what was queued
};

class SpeakersLead : public ::testing::TestWithParam<LeadCase> { };

// No voice: every effect frame goes out once, in order, behind a queue of kHold frames; one
// written at the speakers' read pointer replaces what is still queued.
TEST_P(SpeakersLead, EveryFrameOnceInOrderBehindTheQueue)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    std::vector<float> expected; // what the speakers end up playing
    std::uint64_t number = 0;
    for (int round = 0; round < 400; ++round) {
        const std::size_t count = GetParam().pieces[round % GetParam().pieces.size()];
        const bool replace = GetParam().replaceEvery != 0 && round % GetParam().replaceEvery == 0;
        const std::size_t replaced
            = replace ? std::min<std::size_t>(kHold / 2, expected.size()) : 0;
        expected.resize(expected.size() - replaced);
        const std::vector<float> frames = numbered(number, count);
        for (std::size_t i = 0; i < count; ++i)
            expected.push_back(frames[2 * i]);
        feed.effects(frames.data(), count, replaced);
        number += count;
    }
    ASSERT_LE(feed.queued(), kHold);
    expected.resize(expected.size() - feed.queued());
    EXPECT_EQ(pipe.left, expected);
}

INSTANTIATE_TEST_SUITE_P(Pieces, SpeakersLead,
    ::testing::Values(LeadCase{"even", {220}, 0}, LeadCase{"uneven", {64, 441, 3, 1024}, 0},
        LeadCase{"written over at the read pointer", {220, 300}, 7},
        LeadCase{"longer than the pipe takes at once", {2000}, 3}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The speakers' queue grows after underruns (5 ms a step, up to 40 ms), and the hold with it:
// a piece written at the read pointer then replaces the whole of what they had queued, and none
// of it has gone out yet.
TEST(MicrophoneFeed, AGrownQueueIsTakenBackWhole)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    std::vector<float> expected; // what the speakers end up playing
    std::uint64_t number = 0;
    std::size_t speakersQueue = kHold;
    for (int round = 0; round < 400; ++round) {
        // A cut writes what it replaces and a piece on.
        const std::size_t replaced = round % 8 == 3 ? std::min(speakersQueue, expected.size()) : 0;
        const std::size_t count = replaced + 300;
        expected.resize(expected.size() - replaced);
        const std::vector<float> frames = numbered(number, count);
        for (std::size_t i = 0; i < count; ++i)
            expected.push_back(frames[2 * i]);
        feed.effects(frames.data(), count, replaced);
        number += count;
        // Grown after an underrun: the next write fills the speakers' longer queue.
        if (round % 50 == 49 && speakersQueue + kRate * 5 / 1000 <= kRate * 40 / 1000) {
            speakersQueue += kRate * 5 / 1000;
            feed.holdFor(speakersQueue);
        }
    }
    ASSERT_EQ(feed.queued(), speakersQueue);
    expected.resize(expected.size() - feed.queued());
    EXPECT_EQ(pipe.left, expected);
}

struct DriftCase {
    const char* name;
    double speakersFaster; // the speakers' clock against the microphone's
};

class VoiceLeads : public ::testing::TestWithParam<DriftCase> { };

// Two minutes of a voice in 4 ms pieces and the speakers in 5 ms ones, their clocks apart: what
// goes out is the microphone's count of frames, the effects' queue stays near its length, and
// the effects lose or repeat no more frames than the clocks' difference.
TEST_P(VoiceLeads, PacedByTheMicrophoneWithTheEffectsSteered)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    const std::size_t voicePiece = kRate * 4 / 1000;
    const std::size_t speakerPiece = kRate * 5 / 1000;
    const double speakerPeriodUs = 5000.0 / (1.0 + GetParam().speakersFaster);
    std::vector<float> silence(voicePiece * 2, 0.0f);
    std::uint64_t number = 0;
    std::size_t voiced = 0;
    std::size_t longest = 0;
    double levels = 0;
    std::size_t looks = 0;
    double nextSpeakersUs = 0;
    for (std::uint64_t nowUs = 0; nowUs < 120000000; nowUs += 4000) {
        while (nextSpeakersUs <= nowUs) {
            const std::vector<float> frames = numbered(number, speakerPiece);
            feed.effects(frames.data(), speakerPiece, 0);
            number += speakerPiece;
            nextSpeakersUs += speakerPeriodUs;
        }
        feed.voice(silence.data(), voicePiece);
        voiced += voicePiece;
        if (nowUs > 5000000) {
            longest = std::max(longest, feed.queued());
            levels += static_cast<double>(feed.queued());
            ++looks;
        }
    }
    EXPECT_EQ(pipe.left.size(), voiced);
    // Looked at after a take: the steering's threshold, a piece of the speakers' and of the
    // microphone's, a second of the clocks' difference.
    const std::size_t slack = kRate * 16 / 1000;
    EXPECT_LE(longest, kHold + slack);
    EXPECT_NEAR(levels / static_cast<double>(looks), static_cast<double>(kHold), kRate * 8 / 1000.0)
        << "the effects are about as late as the speakers play them";
    const Steps steps = stepsOf(pipe.left);
    EXPECT_EQ(steps.broken, 0U);
    const double apart = std::abs(GetParam().speakersFaster) * static_cast<double>(voiced);
    EXPECT_LE(static_cast<double>(steps.drops + steps.repeats), apart + kRate / 100.0);
    EXPECT_LE(feed.refills(), kHold + voicePiece) << "the queue never runs dry after the start";
}

INSTANTIATE_TEST_SUITE_P(Clocks, VoiceLeads,
    ::testing::Values(DriftCase{"same", 0.0}, DriftCase{"speakers_fast", 0.003},
        DriftCase{"speakers_slow", -0.003}),
    [](const auto& info) { return std::string(info.param.name); });

// A voice leads, and the speakers' queue grows from 15 to 40 ms: the effects pause once until
// their queue has grown as much (the voice goes on), then come as late as the speakers play
// them; a cut written over 30 ms of what the speakers had queued then finds all of it still
// queued, so none of the frames it replaces reaches clapdeck_mic.
TEST(MicrophoneFeed, TheHoldFollowsTheSpeakersQueueUnderAVoice)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    const std::size_t piece = kRate * 4 / 1000;
    const std::size_t grown = kRate * 40 / 1000;
    const std::size_t cut = kRate * 30 / 1000;
    std::vector<float> silence(piece * 2, 0.0f);
    std::vector<bool> replaced; // by frame number
    std::uint64_t number = 0;
    std::size_t voiced = 0;
    double levels = 0;
    std::size_t looks = 0;
    std::size_t soonAfter = 0;
    for (std::uint64_t nowUs = 0; nowUs < 20000000; nowUs += 4000) {
        if (nowUs == 2000000)
            feed.holdFor(grown);
        // A cut writes what it replaces and a piece on (the speakers' queue keeps its length).
        const bool cutting = nowUs > 6000000 && nowUs % 500000 == 0;
        const std::size_t count = cutting ? cut + piece : piece;
        replaced.resize(number + count, false);
        if (cutting)
            std::fill(replaced.begin() + static_cast<std::ptrdiff_t>(number - cut),
                replaced.begin() + static_cast<std::ptrdiff_t>(number), true);
        const std::vector<float> frames = numbered(number, count);
        feed.effects(frames.data(), count, cutting ? cut : 0);
        number += count;
        feed.voice(silence.data(), piece);
        voiced += piece;
        if (nowUs == 2100000)
            soonAfter = feed.queued();
        if (nowUs > 5000000) {
            levels += static_cast<double>(feed.queued());
            ++looks;
        }
    }
    EXPECT_EQ(pipe.left.size(), voiced) << "the voice went on throughout";
    EXPECT_GE(soonAfter, grown - 2 * piece) << "the effects held longer within 0.1 s";
    EXPECT_NEAR(levels / static_cast<double>(looks), static_cast<double>(grown), kRate * 8 / 1000.0)
        << "the effects are as late as the speakers play them";
    std::size_t leaked = 0;
    for (const float value : pipe.left)
        if (value != 0 && replaced[static_cast<std::size_t>(value) - 1])
            ++leaked;
    EXPECT_EQ(leaked, 0U) << "frames a cut replaced reached clapdeck_mic";
    EXPECT_LE(feed.refills(), kHold + (grown - kHold) + 2 * piece) << "delayed once, at the growth";
}

// A voice that stalls hands the pace to the speakers once the effects are kStallMs ahead of
// it, and takes it back when it delivers again; the effects go on, each frame once, and the hole
// the stall left is not carried on top.
TEST(MicrophoneFeed, AStalledVoiceLeavesThePaceToTheSpeakers)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    const std::size_t piece = kRate * 4 / 1000;
    std::vector<float> silence(piece * 2, 0.0f);
    std::uint64_t number = 0;
    std::size_t duringStall = 0;
    for (std::uint64_t nowUs = 0; nowUs < 3000000; nowUs += 4000) {
        const std::vector<float> frames = numbered(number, piece);
        const std::size_t before = pipe.left.size();
        feed.effects(frames.data(), piece, 0);
        number += piece;
        const bool stalled = nowUs >= 1000000 && nowUs < 2000000;
        if (!stalled)
            feed.voice(silence.data(), piece);
        else if (nowUs >= 1000000 + MicrophoneFeed::kStallMs * 1000 + 4000)
            duringStall += pipe.left.size() - before;
        if (nowUs == 2000000 - 4000)
            feed.voice(nullptr, kRate); // the stall's hole, delivered at once
    }
    const std::size_t stallPieces = (1000 - MicrophoneFeed::kStallMs) / 4 - 1;
    EXPECT_GE(duringStall, (stallPieces - 1) * piece) << "the speakers carried the stall";
    const Steps steps = stepsOf(pipe.left);
    EXPECT_EQ(steps.broken, 0U);
    EXPECT_LE(steps.drops + steps.repeats, 20U);
    EXPECT_LE(feed.refills(), kHold) << "only at the start";
    const std::size_t expected = static_cast<std::size_t>(number) - feed.queued() + feed.refills();
    EXPECT_NEAR(static_cast<double>(pipe.left.size()), static_cast<double>(expected), 20.0)
        << "no second of silence from the hole";
}

// The loop's thread held up for 200 ms: the speakers ask for a whole queue at once, the
// microphone's backlog comes after. That is no stall: the voice goes out whole, with no
// silence of the speakers' put into it.
TEST(MicrophoneFeed, AThreadHeldUpIsNoStall)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    const std::size_t piece = kRate * 4 / 1000;
    const std::vector<float> silence(2 * 4096, 0.0f);
    std::uint64_t spoken = 0;
    const auto speak = [&](std::size_t count) {
        const std::vector<float> frames = numbered(spoken, count);
        feed.voice(frames.data(), count);
        spoken += count;
    };
    for (int round = 0; round < 500; ++round) {
        if (round == 250) {
            feed.effects(silence.data(), kRate * 40 / 1000, 0); // the speakers' longest queue
            for (int i = 0; i < 50; ++i)
                speak(piece);
        }
        feed.effects(silence.data(), piece, 0);
        speak(piece);
    }
    const Steps steps = stepsOf(pipe.left);
    EXPECT_EQ(pipe.left.size(), spoken);
    EXPECT_EQ(steps.broken + steps.drops + steps.repeats, 0U);
    EXPECT_TRUE(feed.voiceLeads());
}

// The server delivers the microphone's pieces a tenth of a second late, and then all of them,
// while the speakers' pieces come on time: the voice is waited for, not taken for stalled, so
// what goes out is the microphone's frames, no more, each once with the effects in order.
TEST(MicrophoneFeed, AVoiceDeliveredLateAndWholeIsWaitedFor)
{
    Pipe pipe;
    MicrophoneFeed feed(kRate, kHold, &Pipe::write, &pipe);
    feed.restart();
    const std::size_t piece = kRate * 4 / 1000;
    const std::vector<float> silence(piece * 2, 0.0f);
    std::uint64_t number = 0;
    std::size_t voiced = 0;
    std::size_t late = 0; // pieces of the microphone not delivered yet
    for (std::uint64_t nowUs = 0; nowUs < 3000000; nowUs += 4000) {
        const std::vector<float> frames = numbered(number, piece);
        feed.effects(frames.data(), piece, 0);
        number += piece;
        ++late;
        const bool held = nowUs % 1000000 >= 500000 && nowUs % 1000000 < 600000;
        for (; !held && late > 0; --late) {
            feed.voice(silence.data(), piece);
            voiced += piece;
        }
    }
    EXPECT_EQ(feed.counts().stalls, 0U);
    EXPECT_EQ(pipe.left.size(), voiced) << "no frames beyond the microphone's";
    // The late pieces lengthen the queue for a while: the steering may drop a frame here and
    // there for it, never more than a few milliseconds' worth.
    const Steps steps = stepsOf(pipe.left);
    EXPECT_EQ(steps.broken, 0U);
    EXPECT_LE(steps.drops + steps.repeats, static_cast<std::size_t>(kRate / 100));
}

} // namespace
} // namespace clapdeck
