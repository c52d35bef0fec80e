// The engine calls as the program makes them, through SDL's real audio thread: the disk
// driver writes exactly what the callback produced, so the output can be compared
// bit for bit with a reference decode.
#include "audio_fixtures.h"

#include "bass.h"
#include "playback_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace clapdeck {
namespace {

bool waitUntilStopped(HSTREAM h)
{
    for (int i = 0; i < 1000; ++i) {
        if (BASS_ChannelIsActive(h) == BASS_ACTIVE_STOPPED)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Played with the output opened by BASS_Init itself, and opened early by prepareOutput (which
// BASS_Init then takes over: one output, opened once).
class BassApiPlay : public testing::TestWithParam<bool> { };

TEST_P(BassApiPlay, PlaysAnEffectThroughTheAudioThreadBitExact)
{
    test::TempDir dir;
    const std::string mp3 = dir.file("效果 7.mp3"); // a name that needs the locale's encoding
    test::makeToneMp3(mp3, {.seconds = 0.3});
    const test::Decoded ref = test::decodeReference(mp3);
    const std::string raw = dir.file("out.raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);

    EXPECT_EQ(BASS_GetVersion() >> 16, 0x0204u);
    if (GetParam()) {
        prepareOutput(44100);
        prepareOutput(44100); // only the first counts
    }
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_FALSE(BASS_Init(-1, 44100, 0, nullptr, nullptr)); // already running
    const HSTREAM h = BASS_StreamCreateFile(FALSE, mp3.c_str(), 0, 0, 0);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(BASS_ChannelSetAttribute(h, BASS_ATTRIB_VOL, 1.0f));
    EXPECT_FALSE(BASS_ChannelSetAttribute(h, 1, 1.0f)); // only the volume is known
    ASSERT_TRUE(BASS_ChannelPlay(h, FALSE));
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    ASSERT_TRUE(waitUntilStopped(h));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a few buffers of silence after it
    EXPECT_TRUE(BASS_Free());
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);

    const auto bytes = test::readBytes(raw);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    const long start = test::firstAbove(out, 0.0f);
    ASSERT_GE(start, 0);
    EXPECT_EQ(start % 512, 0); // the effect starts on a buffer boundary, with its first sample
    ASSERT_GE(out.size() / 2, start + ref.frames());
    for (std::size_t i = 0; i < ref.samples.size(); ++i)
        ASSERT_EQ(out[2 * static_cast<std::size_t>(start) + i], ref.samples[i]) << "sample " << i;
    EXPECT_EQ(test::firstAbove(
                  {out.begin() + 2 * (start + static_cast<long>(ref.frames())), out.end()}, 0.0f),
        -1);
}

INSTANTIATE_TEST_SUITE_P(Output, BassApiPlay, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& info) {
        return info.param ? "Prepared" : "OpenedByInit";
    });

// Once stopped, a stream answers no call, though the mixer is still ramping it out; the
// device numbers other than the default are refused.
TEST(BassApi, AStoppedStreamFailsEveryCallAtOnce)
{
    test::TempDir dir;
    const std::string mp3 = dir.file("a.mp3");
    test::makeToneMp3(mp3, {.seconds = 2.0});
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);

    EXPECT_FALSE(BASS_Init(1, 44100, 0, nullptr, nullptr));
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    const HSTREAM h = BASS_StreamCreateFile(FALSE, mp3.c_str(), 0, 0, 0);
    ASSERT_TRUE(BASS_ChannelPlay(h, FALSE));
    ASSERT_TRUE(BASS_ChannelStop(h));
    EXPECT_FALSE(BASS_ChannelSetAttribute(h, BASS_ATTRIB_VOL, 0.5f));
    EXPECT_FALSE(BASS_ChannelPause(h));
    EXPECT_FALSE(BASS_ChannelPlay(h, FALSE));
    EXPECT_FALSE(BASS_ChannelStop(h));
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    EXPECT_TRUE(BASS_Free());
}

TEST(BassApi, WithoutASoundServerInitFailsAndEveryCallFailsQuietly)
{
    test::TempDir dir;
    const std::string mp3 = dir.file("a.mp3");
    test::makeToneMp3(mp3, {});
    ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    ::setenv("PULSE_SERVER", ("unix:" + dir.file("no-server")).c_str(), 1);

    std::vector<std::string> shown;
    PlaybackController::prepareEngine(); // as the board starts: the early open fails too
    PlaybackController controller;
    controller.setSoundPath(dir.path().string() + "/");
    controller.startEngine({[&](const std::string& t) { shown.push_back(t); },
        [&](const std::string& t) { shown.push_back(t); }});
    EXPECT_EQ(shown, std::vector<std::string>{kInitMessage});

    EXPECT_EQ(BASS_StreamCreateFile(FALSE, mp3.c_str(), 0, 0, 0), 0u);
    controller.playEffect(1, 100, 100);
    EXPECT_EQ(controller.currentChannel(), 0u);
    EXPECT_EQ(controller.pollPlayState(), std::nullopt);
    EXPECT_FALSE(BASS_ChannelPlay(0, FALSE));
    EXPECT_EQ(BASS_ChannelIsActive(0), BASS_ACTIVE_STOPPED);
    controller.freeEngine();
}

} // namespace
} // namespace clapdeck
