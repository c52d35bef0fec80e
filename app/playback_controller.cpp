#include "playback_controller.h"

namespace clapdeck {

PlaybackController::PlaybackController(EngineCalls& engine) : m_engine(engine)
{
}

namespace {

constexpr DWORD kOutputRate = 44100;

} // namespace

void PlaybackController::prepareEngine()
{
    prepareOutput(kOutputRate);
}

void PlaybackController::startEngine(const Messages& messages)
{
    if ((m_engine.getVersion() >> 16) != BASSVERSION && messages.versionMismatch)
        messages.versionMismatch(kVersionMessage);
    if (!m_engine.init(-1, kOutputRate, 0, nullptr, nullptr) && messages.initFailed)
        messages.initFailed(kInitMessage);
}

std::string PlaybackController::effectFilePath(int number) const
{
    return m_soundPath + std::to_string(number) + ".mp3";
}

void PlaybackController::playEffect(int number, int sliderPosition, int sliderMaximum)
{
    const std::string path = effectFilePath(number);
    if (m_current != 0)
        m_engine.channelStop(m_current);
    m_current = m_engine.streamCreateFile(FALSE, path.c_str(), 0, 0, 0);
    applyVolume(sliderPosition, sliderMaximum);
    m_engine.channelPlay(m_current, FALSE);
}

void PlaybackController::expectPlay(int number)
{
    if (number == 0) {
        m_engine.expectPlay(nullptr);
        return;
    }
    const std::string path = effectFilePath(number);
    m_engine.expectPlay(path.c_str());
}

void PlaybackController::pauseOrResume()
{
    if (m_engine.channelIsActive(m_current) == BASS_ACTIVE_PAUSED)
        m_engine.channelPlay(m_current, FALSE);
    else
        m_engine.channelPause(m_current);
}

void PlaybackController::stop()
{
    m_engine.channelStop(m_current);
}

void PlaybackController::applyVolume(int position, int maximum)
{
    // A slider whose maximum is 0 has one position; treat it as full scale rather than
    // handing the engine a NaN.
    const double value = maximum != 0 ? static_cast<double>(position) / maximum : 1.0;
    m_engine.channelSetAttribute(m_current, BASS_ATTRIB_VOL, static_cast<float>(value));
}

std::optional<ViewState> PlaybackController::pollPlayState() const
{
    if (m_current == 0)
        return std::nullopt;
    switch (m_engine.channelIsActive(m_current)) {
    case BASS_ACTIVE_STOPPED:
        return ViewState{false, false, kPauseCaption};
    case BASS_ACTIVE_PLAYING:
        return ViewState{true, true, kPauseCaption};
    case BASS_ACTIVE_PAUSED:
        return ViewState{true, true, kResumeCaption};
    default: // stalled, or an answer this program does not know
        return std::nullopt;
    }
}

void PlaybackController::freeEngine()
{
    m_engine.free();
}

} // namespace clapdeck
