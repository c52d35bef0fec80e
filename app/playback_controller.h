// The playback controller: owns the current channel and turns the board's actions into
// engine calls. Knows nothing of the window toolkit: it takes what the window passes (an
// effect number, the slider's position and maximum) and hands back the view state.
//
// Threads: UI thread only, like the engine calls it makes.
#pragma once

#include "bass.h"
#include "engine_calls.h"

#include <functional>
#include <optional>
#include <string>

namespace clapdeck {

// What the window shows of the play state.
struct ViewState {
    bool pauseEnabled = false;
    bool stopEnabled = false;
    std::string pauseCaption; // UTF-8: "暂停" or "播放"

    bool operator==(const ViewState&) const = default;
};

inline constexpr const char* kPauseCaption = "暂停";
inline constexpr const char* kResumeCaption = "播放";
inline constexpr const char* kStopCaption = "停止";
// Shown when the engine is not the release this program was built for.
inline constexpr const char* kVersionMessage = "\"Bass.dll\" 文件版本不合适! ";
// Shown when the output cannot be opened.
inline constexpr const char* kInitMessage = "初始化错误";

class PlaybackController {
public:
    // Where the start-up messages go (UTF-8 text). The window fills these.
    struct Messages {
        std::function<void(const std::string&)> versionMismatch; // error box, default caption
        std::function<void(const std::string&)> initFailed; // plain message dialog
    };

    // engine outlives the controller.
    explicit PlaybackController(EngineCalls& engine = bassEngine());

    // soundPath: the sound folder in the locale's encoding, ending with a separator.
    void setSoundPath(std::string soundPath) { m_soundPath = std::move(soundPath); }

    // Starts opening the output on a thread of the engine's own (prepareOutput), for
    // startEngine to find it open; call it early, before other start-up work.
    static void prepareEngine();
    // Compares the engine's version, then opens the output; each failure is reported
    // through messages and the program goes on.
    void startEngine(const Messages& messages);
    // Stops the old channel, creates a stream for the effect, applies the volume, plays.
    void playEffect(int number, int sliderPosition, int sliderMaximum);
    // The user is about to click effect `number` (0: a button that plays no effect): an
    // output that rests gets ready, and the effect's file is readied ahead.
    void expectPlay(int number = 0);
    // Resumes a paused channel; pauses it on every other answer.
    void pauseOrResume();
    void stop();
    // Sets the current channel's volume to position / maximum.
    void applyVolume(int position, int maximum);
    // The view state for the current channel, or nothing when the buttons stay as they are.
    [[nodiscard]] std::optional<ViewState> pollPlayState() const;
    void freeEngine();

    // The path of an effect's file: the sound folder, the number, ".mp3".
    [[nodiscard]] std::string effectFilePath(int number) const;

    [[nodiscard]] HSTREAM currentChannel() const { return m_current; }
    void resetCurrentChannel() { m_current = 0; }

private:
    EngineCalls& m_engine;
    HSTREAM m_current = 0; // 0: no current channel
    std::string m_soundPath;
};

} // namespace clapdeck
