// The engine, checked on the samples it mixes: the mixer is pulled by the test instead of a
// sound device, so every frame can be compared with a reference decode of the same file.
#include "audio_fixtures.h"

#include "engine.h"
#include "mixer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace clapdeck {
namespace {

using test::Decoded;
using test::TempDir;
using test::ToneSpec;

// An output that opens at once and lets the test pull the mix.
class TestOutput final : public AudioOutput {
public:
    explicit TestOutput(std::atomic<bool>* healthy = nullptr) : m_healthy(healthy) {}
    bool open(Mixer&, int) override { return true; }
    void close() override {}
    bool healthy() override { return m_healthy == nullptr || *m_healthy; }
    bool reopen() override { return healthy(); }

private:
    std::atomic<bool>* m_healthy;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.init(44100)); }

    std::string tone(const std::string& name, ToneSpec spec = {})
    {
        const std::string path = dir.file(name);
        test::makeToneMp3(path, spec);
        return path;
    }

    // Pulls `frames` frames in device-sized blocks, letting the decoder catch up between them.
    std::vector<float> render(std::size_t frames, std::size_t block = 512)
    {
        std::vector<float> out(frames * 2, 0.0f);
        for (std::size_t done = 0; done < frames; done += block) {
            engine.syncDecoder();
            engine.mixer().render(out.data() + 2 * done, static_cast<int>(std::min(block, frames - done)));
        }
        return out;
    }

    static void expectSamples(const std::vector<float>& actual, std::size_t actualFrom,
                              const std::vector<float>& expected, std::size_t expectedFrom,
                              std::size_t frames, float scale = 1.0f)
    {
        for (std::size_t i = 0; i < frames * 2; ++i) {
            ASSERT_NEAR(actual[actualFrom * 2 + i], expected[expectedFrom * 2 + i] * scale, 1e-6f)
                << "at frame " << actualFrom + i / 2;
        }
    }

    TempDir dir;
    Engine engine{std::make_unique<TestOutput>()};
};

TEST_F(EngineTest, PlaysTheWholeFileFromItsFirstSampleAtItsVolumeThenStops)
{
    const std::string path = tone("a.mp3");
    const Decoded ref = test::decodeReference(path);
    ASSERT_EQ(ref.frames(), 13230u);  // gapless: exactly the source's length

    const StreamHandle h = engine.createStream(path.c_str());
    ASSERT_NE(h, 0u);
    EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);  // created, not yet played
    ASSERT_TRUE(engine.setVolume(h, 0.35f));
    ASSERT_TRUE(engine.play(h));
    EXPECT_EQ(engine.activeState(h), ActiveState::Playing);

    const auto out = render(ref.frames() + 1000);
    // Volume was set before play: even the first buffer is at 0.35, with no glide from 1.
    expectSamples(out, 0, ref.samples, 0, ref.frames(), 0.35f);
    EXPECT_EQ(test::firstAbove({out.begin() + 2 * ref.frames(), out.end()}, 0.0f), -1);
    EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
    // A finished stream is inert.
    EXPECT_FALSE(engine.play(h));
    EXPECT_FALSE(engine.pause(h));
    EXPECT_FALSE(engine.setVolume(h, 1.0f));
}

TEST_F(EngineTest, LameTaggedFileStartsAtItsFirstRealSample)
{
    const auto tagged = tone("tagged.mp3");
    const auto untagged = tone("untagged.mp3", {.lameTag = false});
    for (const auto& [path, leading] : {std::pair{tagged, 0L}, std::pair{untagged, 1105L}}) {
        SCOPED_TRACE(path);
        const StreamHandle h = engine.createStream(path.c_str());
        ASSERT_TRUE(engine.play(h));
        const auto out = render(4096);
        // The tone starts at full swing within a few samples of its onset (sin(2πf/rate)·0.5).
        EXPECT_NEAR(test::firstAbove(out, 0.01f), leading, 2);
        engine.stop(h);
        render(1024);
    }
}

TEST_F(EngineTest, NewEffectCutsTheOldOneWithinTheRampAndStartsFromItsBeginning)
{
    const auto a = tone("a.mp3", {.seconds = 1.0, .frequency = 440});
    const auto b = tone("b.mp3", {.seconds = 0.5, .frequency = 1000});
    const Decoded refA = test::decodeReference(a);
    const Decoded refB = test::decodeReference(b);

    const StreamHandle ha = engine.createStream(a.c_str());
    engine.play(ha);
    const auto before = render(4000);
    expectSamples(before, 0, refA.samples, 0, 4000);

    // What the controller does on a click: stop the old, create, set volume, play the new.
    engine.stop(ha);
    const StreamHandle hb = engine.createStream(b.c_str());
    engine.setVolume(hb, 1.0f);
    engine.play(hb);
    EXPECT_EQ(engine.activeState(ha), ActiveState::Stopped);
    EXPECT_EQ(engine.activeState(hb), ActiveState::Playing);

    const auto after = render(8000);
    // During the ramp: B plus a fading A, never louder than A's own samples.
    for (int i = 0; i < Mixer::kRampFrames; ++i) {
        const float residue = after[2 * i] - refB.samples[2 * i];
        EXPECT_LE(std::fabs(residue), std::fabs(refA.samples[2 * (4000 + i)]) + 1e-6f) << i;
    }
    // After it: B alone, from its first sample.
    expectSamples(after, Mixer::kRampFrames, refB.samples, Mixer::kRampFrames,
                  8000 - Mixer::kRampFrames);
}

TEST_F(EngineTest, SameFileTwiceGivesTwoStreamsWithTheirOwnCursors)
{
    const auto a = tone("a.mp3");
    const Decoded ref = test::decodeReference(a);
    const StreamHandle first = engine.createStream(a.c_str());
    engine.play(first);
    render(3000);
    engine.stop(first);
    const StreamHandle second = engine.createStream(a.c_str());
    ASSERT_NE(first, second);
    engine.play(second);
    const auto out = render(3000);
    expectSamples(out, Mixer::kRampFrames, ref.samples, Mixer::kRampFrames,
                  3000 - Mixer::kRampFrames);
}

TEST_F(EngineTest, PauseHoldsThePositionAndResumeContinuesWithoutLosingASample)
{
    const auto a = tone("a.mp3", {.seconds = 1.0, .frequency = 440});
    const Decoded ref = test::decodeReference(a);
    const StreamHandle h = engine.createStream(a.c_str());
    engine.play(h);
    render(5000);
    ASSERT_TRUE(engine.pause(h));
    EXPECT_EQ(engine.activeState(h), ActiveState::Paused);
    const auto rampDown = render(2048);
    const std::uint64_t held = engine.position(h);
    EXPECT_LE(held, 5000u + Mixer::kRampFrames);
    // Silent after the ramp, and the position does not move while paused.
    EXPECT_EQ(test::firstAbove({rampDown.begin() + 2 * Mixer::kRampFrames, rampDown.end()}, 0.0f), -1);
    render(4096);
    EXPECT_EQ(engine.position(h), held);

    ASSERT_TRUE(engine.play(h));  // resume
    EXPECT_EQ(engine.activeState(h), ActiveState::Playing);
    const auto resumed = render(4096);
    // The ramp up scales the very next samples; nothing is skipped or repeated.
    for (int i = 0; i < Mixer::kRampFrames; ++i)
        EXPECT_LE(std::fabs(resumed[2 * i]), std::fabs(ref.samples[2 * (held + i)]) + 1e-6f);
    expectSamples(resumed, Mixer::kRampFrames, ref.samples, held + Mixer::kRampFrames,
                  4096 - Mixer::kRampFrames);
}

TEST_F(EngineTest, StopSilencesWithinTheRampAndReleasesTheStream)
{
    const auto a = tone("a.mp3", {.seconds = 2.0});
    const StreamHandle h = engine.createStream(a.c_str());
    engine.play(h);
    render(2000);
    ASSERT_EQ(engine.liveStreams(), 1u);
    ASSERT_TRUE(engine.stop(h));
    EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
    const auto out = render(2048);
    EXPECT_EQ(test::firstAbove({out.begin() + 2 * Mixer::kRampFrames, out.end()}, 0.0f), -1);
    engine.syncDecoder();
    EXPECT_EQ(engine.liveStreams(), 0u);
    // The handle stays valid and inert.
    EXPECT_FALSE(engine.play(h));
    EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
    EXPECT_EQ(test::firstAbove(render(2048), 0.0f), -1);
}

TEST_F(EngineTest, HandlesThatNameNoLiveStreamTouchNothing)
{
    const auto a = tone("a.mp3", {.seconds = 1.0});
    const Decoded ref = test::decodeReference(a);
    const StreamHandle h = engine.createStream(a.c_str());
    engine.play(h);
    // A handle from an earlier run of the engine names the same slot but must not reach it.
    const StreamHandle earlier = ((h >> 24) == 1 ? 255u << 24 : (h - (1u << 24)));
    for (const StreamHandle bad : {0u, 0xFFFFFFFFu, h + 1, earlier}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(engine.pause(bad));
        EXPECT_FALSE(engine.stop(bad));
        EXPECT_FALSE(engine.setVolume(bad, 0.0f));
        EXPECT_FALSE(engine.play(bad));
        EXPECT_EQ(engine.activeState(bad), ActiveState::Stopped);
    }
    const auto out = render(2000);
    expectSamples(out, 0, ref.samples, 0, 2000);
}

TEST_F(EngineTest, VolumeChangesGlideOverOneBufferAndAreClamped)
{
    const auto a = tone("a.mp3", {.seconds = 1.0});
    const Decoded ref = test::decodeReference(a);
    const StreamHandle h = engine.createStream(a.c_str());
    engine.play(h);
    render(512);
    engine.setVolume(h, 0.5f);
    const auto glide = render(1024);
    // The first buffer moves from 1 towards 0.5; the next one is at 0.5 exactly.
    expectSamples(glide, 512, ref.samples, 1024, 512, 0.5f);
    EXPECT_GT(std::fabs(glide[2 * 10]), std::fabs(ref.samples[2 * (512 + 10)]) * 0.5f);
    engine.setVolume(h, 7.0f);  // clamped to 1
    render(512);
    const auto full = render(512);
    expectSamples(full, 0, ref.samples, 2048, 512, 1.0f);
}

TEST_F(EngineTest, ResampledFilesKeepTheirLengthPitchAndTail)
{
    struct Row {
        const char* name;
        ToneSpec spec;
    };
    const Row rows[] = {
        {"22050 Hz mono", {.seconds = 0.5, .frequency = 1000, .rate = 22050, .channels = 1}},
        {"48000 Hz stereo", {.seconds = 0.5, .frequency = 1000, .rate = 48000, .channels = 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = tone(std::string(row.name) + ".mp3", row.spec);
        const Decoded native = test::decodeReference(path);
        const auto expected = static_cast<long>(std::ceil(native.frames() * 44100.0 / native.rate));
        const auto lastAudible = [](const std::vector<float>& s) {
            long last = -1;
            for (std::size_t i = 0; i < s.size() / 2; ++i)
                if (std::fabs(s[2 * i]) > 0.05f)
                    last = static_cast<long>(i);
            return last;
        };
        const StreamHandle h = engine.createStream(path.c_str());
        engine.play(h);
        const auto out = render(static_cast<std::size_t>(expected) + 4096);
        // The tail is there (the converter's last frames are not lost), nothing after it.
        EXPECT_NEAR(static_cast<double>(lastAudible(out)),
                    static_cast<double>(lastAudible(native.samples)) * 44100.0 / native.rate, 4.0);
        EXPECT_NEAR(test::estimateFrequency(out, 2000, 20000, 44100), 1000.0, 5.0);
        if (row.spec.channels == 1)
            EXPECT_NEAR(out[2 * 5000], out[2 * 5000 + 1], 1e-6f);  // mono reaches both sides
        EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
    }
}

TEST_F(EngineTest, ReportsStalledWhileTheOutputIsGoneAndPlaysOnWhenItReturns)
{
    std::atomic<bool> healthy{true};
    Engine e{std::make_unique<TestOutput>(&healthy)};
    ASSERT_TRUE(e.init(44100));
    const auto a = tone("a.mp3", {.seconds = 2.0});
    const StreamHandle h = e.createStream(a.c_str());
    e.play(h);
    healthy = false;
    // The engine looks at its output a few times a second.
    for (int i = 0; i < 300 && e.activeState(h) != ActiveState::Stalled; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(e.activeState(h), ActiveState::Stalled);
    std::vector<float> out(1024, 0.0f);
    e.mixer().render(out.data(), 512);  // held: nothing is consumed while the device is gone
    EXPECT_EQ(e.position(h), 0u);
    healthy = true;
    for (int i = 0; i < 300 && e.activeState(h) != ActiveState::Playing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(e.activeState(h), ActiveState::Playing);
}

TEST_F(EngineTest, FreeReleasesEverythingAndLaterCallsDoNothing)
{
    const auto a = tone("a.mp3");
    const StreamHandle h = engine.createStream(a.c_str());
    engine.play(h);
    render(512);
    engine.free();
    EXPECT_EQ(engine.createStream(a.c_str()), 0u);
    EXPECT_FALSE(engine.play(h));
    EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
    EXPECT_EQ(engine.liveStreams(), 0u);
    // A new run issues new handles; the old one still names nothing.
    ASSERT_TRUE(engine.init(44100));
    const StreamHandle again = engine.createStream(a.c_str());
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, h);
    EXPECT_FALSE(engine.pause(h));
}

}  // namespace
}  // namespace clapdeck
