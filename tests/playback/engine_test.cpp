// The engine, checked on the samples it mixes: the mixer is pulled by the test instead of a
// sound device, so every frame can be compared with a reference decode of the same file.
#include "audio_fixtures.h"

#include "common/frame_ring.h"
#include "decode/mp3_source.h"
#include "engine/engine.h"
#include "mix/mixer.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

namespace clapdeck {
namespace {

using test::Decoded;
using test::TempDir;
using test::ToneSpec;

// An output that opens at once and lets the test pull the mix.
class TestOutput final : public AudioOutput {
public:
    explicit TestOutput(std::atomic<bool>* healthy = nullptr) : m_healthy(healthy) { }
    bool open(Mixer&, int) override { return true; }
    void close() override { }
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
        std::string path = dir.file(name);
        test::makeToneMp3(path, spec);
        return path;
    }

    // Pulls `frames` frames in device-sized blocks, letting the decoder catch up between them.
    std::vector<float> render(std::size_t frames, std::size_t block = 512)
    {
        std::vector<float> out(frames * 2, 0.0f);
        for (std::size_t done = 0; done < frames; done += block) {
            engine.syncDecoder();
            engine.mixer().render(
                out.data() + 2 * done, static_cast<int>(std::min(block, frames - done)));
        }
        return out;
    }

    static void expectSamples(const std::vector<float>& actual, std::size_t actualFrom,
        const std::vector<float>& expected, std::size_t expectedFrom, std::size_t frames,
        float scale = 1.0f)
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
    ASSERT_EQ(ref.frames(), 13230u); // gapless: exactly the source's length

    const StreamHandle h = engine.createStream(path.c_str());
    ASSERT_NE(h, 0u);
    EXPECT_EQ(engine.activeState(h), ActiveState::Stopped); // created, not yet played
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
    expectSamples(
        after, Mixer::kRampFrames, refB.samples, Mixer::kRampFrames, 8000 - Mixer::kRampFrames);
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
    expectSamples(
        out, Mixer::kRampFrames, ref.samples, Mixer::kRampFrames, 3000 - Mixer::kRampFrames);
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
    EXPECT_EQ(
        test::firstAbove({rampDown.begin() + 2 * Mixer::kRampFrames, rampDown.end()}, 0.0f), -1);
    render(4096);
    EXPECT_EQ(engine.position(h), held);

    ASSERT_TRUE(engine.play(h)); // resume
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
    engine.setVolume(h, 7.0f); // clamped to 1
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
        if (row.spec.channels == 1) {
            EXPECT_NEAR(out[2 * 5000], out[2 * 5000 + 1], 1e-6f); // mono reaches both sides
        }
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
    e.mixer().render(out.data(), 512); // held: nothing is consumed while the device is gone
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

std::ptrdiff_t openFileCount()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
        std::filesystem::directory_iterator{});
}

TEST_F(EngineTest, AReadiedFilePlaysExactlyAndIsReadiedAgainForTheNextClick)
{
    const auto a = tone("a.mp3", {.seconds = 0.5, .frequency = 440});
    const auto b = tone("b.mp3", {.seconds = 0.5, .frequency = 1000});
    const Decoded refA = test::decodeReference(a);
    const auto before = openFileCount();
    engine.expectPlay(a.c_str());
    engine.syncDecoder();
    EXPECT_EQ(openFileCount(), before + 1) << "a.mp3 is open and primed, ahead of the click";

    StreamHandle current = 0;
    for (int click = 0; click < 3; ++click) {
        SCOPED_TRACE(click);
        if (current != 0)
            engine.stop(current);
        current = engine.createStream(a.c_str());
        ASSERT_NE(current, 0u);
        engine.setVolume(current, 0.5f);
        engine.play(current);
        const auto out = render(6000);
        // Every click from the first sample, even while the next one is being readied.
        expectSamples(out, Mixer::kRampFrames, refA.samples, Mixer::kRampFrames,
            6000 - Mixer::kRampFrames, 0.5f);
        if (click == 0)
            expectSamples(out, 0, refA.samples, 0, Mixer::kRampFrames, 0.5f);
    }
    // The pointer moves to another effect: the one readied follows it, and a click on the
    // first one opens it afresh.
    engine.expectPlay(b.c_str());
    engine.syncDecoder();
    engine.stop(current);
    current = engine.createStream(a.c_str());
    engine.play(current);
    const auto out = render(6000);
    expectSamples(
        out, Mixer::kRampFrames, refA.samples, Mixer::kRampFrames, 6000 - Mixer::kRampFrames);
    engine.stop(current);
    render(1024);
    engine.syncDecoder();
    EXPECT_EQ(openFileCount(), before + 1) << "only b.mp3 is held";
    EXPECT_EQ(engine.liveStreams(), 0u) << "a readied file is no live stream";
}

TEST_F(EngineTest, AFileChangedAfterItWasReadiedIsOpenedAfresh)
{
    const auto a = tone("a.mp3", {.seconds = 0.5, .frequency = 440});
    const auto other = tone("other.mp3", {.seconds = 0.5, .frequency = 1000});
    const Decoded refOther = test::decodeReference(other);
    const std::string otherBytes = test::readBytes(other);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"rewritten in place", [&] { test::writeBytes(a, otherBytes); }},
        {"replaced by a rename",
            [&] {
                test::writeBytes(a + ".new", otherBytes);
                std::filesystem::rename(a + ".new", a);
            }},
        {"deleted", [&] { std::filesystem::remove(a); }},
    };
    for (const auto& [change, apply] : changes) {
        SCOPED_TRACE(change);
        tone("a.mp3", {.seconds = 0.5, .frequency = 440});
        engine.expectPlay(a.c_str());
        engine.syncDecoder();
        apply();
        const StreamHandle h = engine.createStream(a.c_str());
        if (!std::filesystem::exists(a)) {
            EXPECT_EQ(h, 0u) << "a file that is gone does not play";
            continue;
        }
        ASSERT_NE(h, 0u);
        engine.play(h);
        const auto out = render(6000);
        expectSamples(out, 0, refOther.samples, 0, 6000);
        engine.stop(h);
        render(1024);
    }
}

// Everything an Mp3Source gives, straight from the decoder (no engine), with the damage it
// reported.
struct DirectDecode {
    std::vector<float> samples; // interleaved stereo at the output rate
    std::vector<SkippedDamage> damage;
};

DirectDecode decodeDirectly(const std::string& path, int rate = 44100)
{
    DirectDecode out;
    auto source = Mp3Source::open(path.c_str(), rate);
    if (!source)
        return out;
    source->setDamageListener([&](const SkippedDamage& d) { out.damage.push_back(d); });
    FrameRing ring(4096);
    for (bool done = false; !done;) {
        done = source->fill(ring, ring.capacity());
        for (std::size_t i = 0; i < ring.readable(); ++i)
            out.samples.insert(out.samples.end(), ring.peek(i), ring.peek(i) + 2);
        ring.consume(ring.readable());
    }
    EXPECT_EQ(source->damage().stretches, out.damage.size());
    return out;
}

// Files that are not (only) MPEG audio: refused with handle 0 (saying why), or played as far
// as they decode, never as noise and never with a hang.
TEST_F(EngineTest, BadInputIsRefusedOrPlaysWhatDecodes)
{
    const auto good = tone("good.mp3", {.seconds = 1.0});
    const test::Bytes goodBytes = test::readBytes(good);
    const std::size_t goodFrames = test::decodeReference(good).frames();
    const test::Bytes random = test::noise(64 * 1024);
    const auto slice
        = [&](std::size_t from, std::size_t to) { return goodBytes.substr(from, to - from); };
    const auto soxTone = [&](const std::string& name, const std::string& type) {
        std::vector<std::string> args{"sox", "-q", "-n", "-r", "44100", "-c", "2"};
        if (type != "ogg") // Vorbis has no sample size
            args.insert(args.end(), {"-b", "16"});
        args.insert(args.end(), {"-t", type, dir.file(name), "synth", "1", "sine", "440"});
        test::run(args);
        return test::readBytes(dir.file(name));
    };

    soxTone("renamed.mp3", "wav");
    const test::Bytes ogg = soxTone("ogg.mp3", "ogg");
    const test::Bytes flac = soxTone("flac.mp3", "flac");
    std::filesystem::create_directory(dir.file("folder.mp3"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.file("loop.mp3"), dir.file("loop.mp3"));

    struct Row {
        std::string name; // a path of its own when it starts with '/'
        test::Bytes bytes; // empty with `keep`: the file is made above (or is not there)
        bool keep;
        OpenFailure why; // None: it plays
        std::size_t minFrames = 0;
        std::size_t maxFrames = 0;
    };
    using enum OpenFailure;
    const std::size_t mid = goodBytes.size() / 2;
    const std::size_t tenth = 4410; // 0.1 s
    const std::vector<Row> rows = {
        {"missing.mp3", {}, true, Missing},
        {"folder.mp3", {}, true, NotRegularFile},
        {"fifo.mp3", {}, true, NotRegularFile},
        {"loop.mp3", {}, true, Unreadable}, // a link to itself
        {"/proc/self/mem", {}, true, Unreadable}, // a regular file whose first read fails
        {"renamed.mp3", {}, true, NotMpegAudio}, // a WAV: would decode as 11 kHz noise
        {"ogg.mp3", {}, true, NotMpegAudio},
        {"flac.mp3", {}, true, NotMpegAudio},
        {"id3-flac.mp3", test::id3v2Tag(100) + flac, false, NotMpegAudio},
        {"id3-ogg.mp3", test::id3v2Tag(100) + ogg, false, NotMpegAudio},
        {"pcm-riff-around-mp3.mp3", test::riffWave(1, goodBytes), false, NotMpegAudio},
        {"empty.mp3", {}, false, NotMpegAudio},
        {"text.mp3", "not audio\n", false, NotMpegAudio},
        {"id3-only.mp3", test::id3v2Tag(200 * 1024), false, NotMpegAudio},
        {"random.mp3", random, false, NotMpegAudio},
        {"stub.mp3", slice(0, 300), false, NotMpegAudio},
        {"big-id3.mp3", test::id3v2Tag(200 * 1024) + goodBytes, false, None, goodFrames,
            goodFrames},
        {"junk-before.mp3", random.substr(0, 10000) + goodBytes, false, None, goodFrames,
            goodFrames},
        // Plays on past the damage; after it the stream's end is no longer trimmed.
        {"junk-inside.mp3", slice(0, mid) + random.substr(0, 2048) + slice(mid, goodBytes.size()),
            false, None, goodFrames - tenth, goodFrames + 1152},
        {"truncated.mp3", slice(0, goodBytes.size() * 4 / 10), false, None, goodFrames / 4,
            goodFrames / 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.name[0] == '/' ? row.name : dir.file(row.name);
        if (!row.keep)
            test::writeBytes(path, row.bytes);
        OpenFailure why = None;
        EXPECT_EQ(Mp3Source::open(path.c_str(), 44100, &why) != nullptr, row.why == None);
        EXPECT_EQ(why, row.why) << toString(why);
        const StreamHandle h = engine.createStream(path.c_str());
        if (row.why != None) {
            EXPECT_EQ(h, 0u);
            continue;
        }
        ASSERT_NE(h, 0u);
        engine.play(h);
        std::size_t played = 0;
        float peak = 0;
        while (engine.activeState(h) != ActiveState::Stopped && played < goodFrames * 2) {
            const auto out = render(512);
            for (float v : out)
                peak = std::max(peak, std::fabs(v));
            played += 512;
        }
        EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
        EXPECT_GE(played + 512, row.minFrames);
        EXPECT_LE(played, row.maxFrames + 512);
        EXPECT_LT(peak, 0.6f); // the 0.5 tone, not a noise blast
    }
}

// MPEG audio as other programs store it plays exactly as the bare stream does.
TEST_F(EngineTest, MpegAudioInOtherWrappingsPlaysExactly)
{
    const auto good = tone("good.mp3", {.seconds = 1.0});
    const test::Bytes goodBytes = test::readBytes(good);
    const Decoded goodRef = test::decodeReference(good);
    // Free format at a bitrate no header can name; the quote in its name must reach LAME.
    const auto free = tone("free format's.mp3", {.seconds = 1.0, .kbps = 200, .freeFormat = true});
    ASSERT_EQ(static_cast<unsigned char>(test::readBytes(free)[2]) >> 4, 0); // bitrate index
    const Decoded freeRef = test::decodeReference(free);
    const test::Bytes zeros(600 * 1024, '\0');
    const test::Bytes id3v1 = "TAG" + test::Bytes(125, '\0');
    Decoded goodTwice = goodRef;
    goodTwice.samples.insert(
        goodTwice.samples.end(), goodRef.samples.begin(), goodRef.samples.end());

    struct Row {
        std::string name;
        test::Bytes bytes; // empty: the file is there already
        const Decoded& expected;
    };
    const std::vector<Row> rows = {
        {"free format's.mp3", {}, freeRef},
        // After the data chunk, a chunk holding a whole MP3: not part of the stream.
        {"riff-0055.mp3", test::riffWave(0x0055, goodBytes, goodBytes), goodRef},
        {"riff-0050.mp3", test::riffWave(0x0050, goodBytes), goodRef},
        {"riff-data-size-past-the-end.mp3", test::riffWave(0x0055, goodBytes, {}, 0xFFFFFF00u),
            goodRef},
        // The second tag (a large picture, say) is longer than the search for a first frame.
        {"two-id3v2-tags.mp3", test::id3v2Tag(1000) + test::id3v2Tag(1536 * 1024) + goodBytes,
            goodRef},
        {"zeros-after-tag.mp3", test::id3v2Tag(100) + zeros.substr(0, 30 * 1024) + goodBytes,
            goodRef},
        {"first-frame-at-600k.mp3", test::id3v2Tag(100) + zeros + goodBytes, goodRef},
        {"id3v1-at-the-end.mp3", goodBytes + id3v1, goodRef},
        {"joined-with-a-tag-between.mp3", goodBytes + test::id3v2Tag(500) + goodBytes, goodTwice},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file(row.name);
        if (!row.bytes.empty())
            test::writeBytes(path, row.bytes);
        const StreamHandle h = engine.createStream(path.c_str());
        EXPECT_NE(h, 0u);
        if (h == 0)
            continue;
        engine.play(h);
        const auto out = render(row.expected.frames() + 2048);
        expectSamples(out, 0, row.expected.samples, 0, row.expected.frames());
        EXPECT_EQ(test::firstAbove({out.begin() + 2 * row.expected.frames(), out.end()}, 0.0f), -1);
        EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);
        EXPECT_TRUE(decodeDirectly(path).damage.empty()); // nothing there counts as damage
    }
}

// Damage in the middle of a file, as a bad download or copy leaves it: the effect plays on
// past it, losing about a tenth of a second, with no noise and at the right pitch.
TEST_F(EngineTest, DamageInTheMiddleCostsAboutATenthOfASecondAndPlaysOn)
{
    const auto path = tone("tone.mp3", {.seconds = 3.0, .frequency = 1000});
    const test::Bytes bytes = test::readBytes(path);
    const std::size_t frames = test::decodeReference(path).frames();
    ASSERT_EQ(frames, 3u * 44100);
    const std::size_t at = bytes.size() / 2 + 200; // 1.5 s, inside a frame
    const auto overwrite = [&](const test::Bytes& with) {
        return test::Bytes(bytes).replace(at, with.size(), with);
    };
    const auto insert
        = [&](const test::Bytes& what) { return test::Bytes(bytes).insert(at, what); };
    // A frame whose headers are all fine but whose first granule's global gain is at its
    // maximum: it decodes to thousands of times full scale.
    const test::Bytes loud = [&] {
        test::Bytes b = bytes;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
        std::size_t frame = at;
        while (!(byte(frame) == 0xFF && (byte(frame + 1) & 0xE0) == 0xE0))
            ++frame;
        const std::size_t gainBit = (frame + 4) * 8 + 9 + 3 + 8 + 12 + 9; // MPEG-1 stereo
        for (std::size_t bit = gainBit; bit < gainBit + 8; ++bit)
            b[bit / 8] = static_cast<char>(byte(bit / 8) | (0x80 >> (bit % 8)));
        return b;
    }();

    struct Row {
        const char* name;
        test::Bytes bytes;
    };
    const Row rows[] = {
        {"300 random bytes over the audio", overwrite(test::noise(300))},
        {"400 zeros over the audio", overwrite(test::Bytes(400, '\0'))},
        {"300 random bytes inserted", insert(test::noise(300, 7))},
        {"a frame far beyond full scale", loud},
    };
    const std::size_t tenth = 4410;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.file("damaged.mp3");
        test::writeBytes(file, row.bytes);
        const StreamHandle h = engine.createStream(file.c_str());
        ASSERT_NE(h, 0u);
        engine.play(h);
        const auto out = render(frames + 8192);
        EXPECT_EQ(engine.activeState(h), ActiveState::Stopped);

        // Where the tone is missing: 64-frame blocks in which it never reaches 0.05.
        const std::size_t blocks = out.size() / 2 / 64;
        std::size_t quiet = 0;
        std::size_t lastLoud = 0;
        std::size_t firstQuiet = blocks;
        for (std::size_t b = 0; b < blocks; ++b) {
            float peak = 0;
            for (std::size_t i = b * 128; i < (b + 1) * 128; ++i)
                peak = std::max(peak, std::fabs(out[i]));
            if (peak >= 0.05f) {
                lastLoud = b;
            } else if (b * 64 < frames - 4096) {
                ++quiet;
                firstQuiet = std::min(firstQuiet, b);
            }
        }
        const std::size_t audible = (lastLoud + 1) * 64;
        const std::size_t gapEnd = (firstQuiet + quiet) * 64;
        // Plays on to its end, short by the frames dropped at the damage (at most 0.1 s),
        // with a short hole where the restarted decoder cannot rebuild the frames whose data
        // lay in the damage (LAME fills the bit reservoir when it encodes a tone, so two of
        // them here). Dropped and silent together: about a tenth of a second.
        EXPECT_GE(audible, frames - tenth);
        EXPECT_LE(audible, frames + 1152);
        EXPECT_LE(quiet * 64, tenth * 7 / 10);
        EXPECT_LE(frames - std::min(frames, audible) + quiet * 64, tenth * 12 / 10);
        EXPECT_NEAR(static_cast<double>(firstQuiet * 64), frames / 2.0, tenth);
        EXPECT_LT(test::firstAbove(out, 0.5f), 0); // never above the tone (0.5): no noise
        // The tone before the damage, and right after it (past the fade-in), at its pitch.
        EXPECT_NEAR(test::estimateFrequency(out, frames / 2 - 8820, frames / 2 - tenth, 44100),
            1000.0, 5.0);
        EXPECT_NEAR(
            test::estimateFrequency(out, gapEnd + 1152, gapEnd + 1152 + 8820, 44100), 1000.0, 5.0);

        // The decoder reports it once, where it was, with what it cost.
        const DirectDecode direct = decodeDirectly(file);
        ASSERT_EQ(direct.damage.size(), 1u);
        EXPECT_NEAR(static_cast<double>(direct.damage[0].offset), static_cast<double>(at), 420);
        EXPECT_GT(direct.damage[0].framesLost, 0u);
        EXPECT_LE(direct.damage[0].framesLost, 6u * 1152);
    }
}

// A host clicks all evening: finished and stopped streams must give back their files,
// decoders and buffers.
TEST_F(EngineTest, ThousandsOfClicksKeepFilesAndMemoryFlat)
{
    const auto a = tone("a.mp3", {.seconds = 2.0});
    const auto openFds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
            std::filesystem::directory_iterator{});
    };
    // Bytes the allocator holds for the program (every arena, mapped blocks included): what
    // a leak grows. The resident size also moves with the arenas and pages the allocator sets
    // up or keeps for threads that contend on a loaded machine, which no click leaves behind.
    const auto heapInUseKb = [] {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
    };
    StreamHandle current = 0;
    const auto click = [&] {
        if (current != 0)
            engine.stop(current);
        current = engine.createStream(a.c_str());
        engine.play(current);
        std::vector<float> out(2 * 512);
        engine.mixer().render(out.data(), 512);
    };
    for (int i = 0; i < 2000; ++i)
        click();
    engine.syncDecoder();
    const auto fdsBefore = openFds();
    [[maybe_unused]] const long heapBefore = heapInUseKb();
    for (int i = 0; i < 10000; ++i)
        click();
    engine.syncDecoder();
    EXPECT_LE(engine.liveStreams(), 2u);
    EXPECT_LE(openFds(), fdsBefore + 1);
    [[maybe_unused]] const long heapMiddle = heapInUseKb();
    for (int i = 0; i < 10000; ++i)
        click();
    engine.syncDecoder();
    EXPECT_LE(engine.liveStreams(), 2u);
    EXPECT_LE(openFds(), fdsBefore + 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Memory levels off: the heap settles once over the first 10,000 clicks, then 10,000 more
    // handles cost their registry slots (16 bytes each) and little more. Anything that keeps
    // even 100 bytes a click goes beyond. (Sanitizers keep freed memory in quarantine, so
    // memory is measured in plain builds only.)
    EXPECT_LT(heapMiddle - heapBefore, 16384);
    EXPECT_LT(heapInUseKb() - heapMiddle, 1024);
#endif
}

} // namespace
} // namespace clapdeck
