// The controller against a recording engine: the orders that are behaviour, the poll table,
// and the start-up messages. The real engine's mixing is covered by engine_test.
#include "fake_engine.h"
#include "playback_controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace clapdeck {
namespace {

// Runs PlaybackController against a fake engine that logs calls as text, so their order and
// arguments are compared as whole strings. Tests set the fake's next answers, call the controller,
// then check the log or the returned view. The controller keeps one current channel between calls:
// playEffect replaces it, and pausing and polling act on it.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The version check looks at the high word, so BASSVERSION is shifted there to make
        // start-up accept it.
        engine.version = BASSVERSION << 16;
        engine.nextHandle = 100;
        controller.setSoundPath("/opt/我的 board/Sound/");
    }

    // Declared before the controller, which is built from it: members are constructed in this
    // order and destroyed in reverse.
    test::FakeEngine engine;
    PlaybackController controller{engine};
};

TEST_F(ControllerTest, EffectClickStopsTheOldCreatesSetsVolumeThenPlays)
{
    // With no channel yet there is nothing to stop, so the log starts at create. Position 35 of
    // 100 becomes 0.350000, set before play so the effect does not start at another volume.
    controller.playEffect(14, 35, 100);
    EXPECT_EQ(engine.log,
        (std::vector<std::string>{
            "create /opt/我的 board/Sound/14.mp3",
            "volume 100 2 0.350000",
            "play 100",
        }));
    engine.log.clear();
    // A new handle tells the channel being stopped, 100, from the one being started, 101.
    engine.nextHandle = 101;
    // A slider whose maximum is not 100: the volume is position / maximum.
    controller.playEffect(49, 30, 60);
    EXPECT_EQ(engine.log,
        (std::vector<std::string>{
            "stop 100",
            "create /opt/我的 board/Sound/49.mp3",
            "volume 101 2 0.500000",
            "play 101",
        }));
    EXPECT_EQ(controller.currentChannel(), 101u);
}

TEST_F(ControllerTest, AFileThatCannotBeOpenedLeavesNoCurrentChannel)
{
    controller.playEffect(1, 100, 100);
    // Handle 0 is how the engine reports a stream it could not create.
    engine.nextHandle = 0;
    engine.log.clear();
    controller.playEffect(2, 100, 100);
    // The old channel was stopped; the calls on handle 0 go to the engine, which ignores them.
    EXPECT_EQ(engine.log.front(), "stop 100");
    EXPECT_EQ(controller.currentChannel(), 0u);
    EXPECT_EQ(controller.pollPlayState(), std::nullopt); // the buttons keep their look
}

TEST_F(ControllerTest, PauseResumesOnlyAPausedChannel)
{
    controller.playEffect(3, 100, 100);
    const struct {
        DWORD answer;
        const char* call;
    } rows[] = {
        {BASS_ACTIVE_PAUSED, "play 100"},
        {BASS_ACTIVE_PLAYING, "pause 100"},
        {BASS_ACTIVE_STOPPED, "pause 100"},
        {BASS_ACTIVE_STALLED, "pause 100"},
    };
    for (const auto& row : rows) {
        engine.log.clear();
        engine.activity = row.answer;
        controller.pauseOrResume();
        // Comparing the whole log also shows that the other call was not made: only the paused
        // answer leads to play, and even a stopped channel gets pause.
        EXPECT_EQ(engine.log, std::vector<std::string>{row.call}) << row.answer;
    }
}

TEST_F(ControllerTest, PollMapsThePlayStateToTheButtons)
{
    EXPECT_EQ(controller.pollPlayState(), std::nullopt); // no channel yet
    controller.playEffect(5, 100, 100);
    // An empty view means the buttons stay as they are, which is the result for a stalled channel
    // and for an unknown answer such as 7.
    const struct {
        DWORD answer;
        std::optional<ViewState> view;
    } rows[] = {
        {BASS_ACTIVE_STOPPED, ViewState{false, false, "暂停"}},
        {BASS_ACTIVE_PLAYING, ViewState{true, true, "暂停"}},
        {BASS_ACTIVE_PAUSED, ViewState{true, true, "播放"}},
        {BASS_ACTIVE_STALLED, std::nullopt},
        {7, std::nullopt},
    };
    for (const auto& row : rows) {
        engine.activity = row.answer;
        EXPECT_EQ(controller.pollPlayState(), row.view) << row.answer;
    }
}

TEST_F(ControllerTest, StartUpMessagesAndTheEngineCalls)
{
    std::vector<std::string> shown;
    const PlaybackController::Messages messages{
        [&](const std::string& t) { shown.push_back("box: " + t); },
        [&](const std::string& t) { shown.push_back("dialog: " + t); },
    };
    controller.startEngine(messages);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(engine.log, std::vector<std::string>{"init -1 44100 0"});

    // The high word is now 0x0203, a mismatch, and init fails too. Both messages are expected in
    // this order, so a wrong version does not keep init from being tried.
    engine.version = 0x02030000;
    engine.initResult = FALSE;
    controller.startEngine(messages);
    EXPECT_EQ(shown,
        (std::vector<std::string>{"box: \"Bass.dll\" 文件版本不合适! ", "dialog: 初始化错误"}));
    engine.log.clear();
    controller.freeEngine();
    EXPECT_EQ(engine.log, std::vector<std::string>{"free"});
}

} // namespace
} // namespace clapdeck
