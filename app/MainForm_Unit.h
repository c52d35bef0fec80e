// The board's one window: 49 effect buttons, Pause, Stop, the volume slider and the web
// strip's place. Its handlers are thin: each passes what the control offers to the playback
// controller and shows what comes back.
//
// Threads: GUI thread only.
//
// Names. The board's documented interface fixes these, and they keep that spelling even where
// it breaks the project's own rules: the classes TMainForm, TBitBtn, TTrackBar, TBevel; the
// controls Button1 to Button49 (held in Buttons), PauseBitBtn, StopBitBtn, TrackBar1,
// ShowBrowser, Label1, Label2, Bevel1, PlayStateTimer; the fields FSoundPath and
// FIniFileName (the current channel, FMp3FileHandle, is the controller's currentChannel());
// the handlers FormCreate, FormClose, FormDestroy, Button1Click,
// PauseBitBtnClick, StopBitBtnClick, TrackBar1Change, PlayStateTimerTimer (each taking
// Sender); and Tag. Every other name here is the program's own and follows the project's
// rules (camelCase functions, m_ members, kName constants): doCreate, showCentred, recentre,
// tabOrder and the rest.
#pragma once

#include "bevel.h"
#include "bit_btn.h"
#include "effect_count.h"
#include "info_strip.h"
#include "playback_controller.h"
#include "track_bar.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <string>

namespace clapdeck {

class TMainForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 747;
    static constexpr int kClientHeight = 470;

    // Makes the web strip's control (ShowBrowser) as a child of the window; without one the
    // strip is a plain TInfoStrip that loads nothing.
    using StripFactory = std::function<TInfoStrip*(QWidget* parent)>;

    explicit TMainForm(EngineCalls& engine = bassEngine(), const StripFactory& makeStrip = {},
        QWidget* parent = nullptr);
    ~TMainForm() override;

    // Runs FormCreate; a failure is reported and skips the remaining steps.
    void doCreate();
    // Shows the window centred in the primary screen's work area with Button1 focused.
    void showCentred();
    // Runs FormDestroy; a failure is reported. Call once, after the message loop has ended.
    void doDestroy();
    // The end of the desktop session or a termination signal: runs sessionEnding (once the
    // volume has been restored: one that was never shown is never saved), then closes the
    // window without FormClose and ends every event loop, a start-up message's included.
    void endSession();
    // True once endSession has run: the window is not to be shown, or is going.
    [[nodiscard]] bool endingSession() const { return m_endingSession; }
    // A save request of the desktop session that is not its end: saves the volume (once it
    // has been restored) without any dialog, and the board goes on.
    void saveForSession();

    // The program folder as the system names it: the bytes of the executable's folder, with
    // a trailing '/'. Never re-encoded, so any folder name the file system can hold works.
    [[nodiscard]] virtual std::string programFolder() const;

    // Controls, under their names.
    std::array<TBitBtn*, kEffectCount> Buttons{}; // Buttons[n - 1] is Buttonn
    TBitBtn* PauseBitBtn = nullptr;
    TBitBtn* StopBitBtn = nullptr;
    TTrackBar* TrackBar1 = nullptr;
    TInfoStrip* ShowBrowser = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    TBevel* Bevel1 = nullptr;
    QTimer* PlayStateTimer = nullptr;

    // The controls that take part in the tab order, in that order (53 entries).
    [[nodiscard]] QList<QWidget*> tabOrder() const;

    [[nodiscard]] PlaybackController& playback() { return m_playback; }
    // Paths as bytes, as handed to the system.
    [[nodiscard]] const std::string& FSoundPath() const { return m_soundPath; }
    [[nodiscard]] const std::string& FIniFileName() const { return m_iniFileName; }

    // Handlers.
    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void Button1Click(QObject* Sender);
    void PauseBitBtnClick(QObject* Sender);
    void StopBitBtnClick(QObject* Sender);
    void TrackBar1Change(QObject* Sender);
    void PlayStateTimerTimer(QObject* Sender);

protected:
    // Part of FormCreate, once the engine has started: sets TrackBar1's position from the
    // settings file.
    virtual void restoreVolume();
    // The last part of FormCreate: starts loading the info page into ShowBrowser.
    virtual void openInfoBanner();
    // Saves the settings at close; a throw keeps the window open and is reported.
    virtual void saveSettings();
    // The desktop session is ending or the program was told to terminate. Runs before the
    // window closes, instead of FormClose. Must not show dialogs.
    virtual void sessionEnding();

    // Where the engine's start-up messages go.
    virtual void showVersionMessage(const QString& text);
    virtual void showInitMessage(const QString& text);

    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void createControls(const StripFactory& makeStrip);
    void createEffectButtons();
    void createPlayButtons();
    void createVolumeSlider();
    void createStrip(const StripFactory& makeStrip);
    void createLabelsAndBevel();
    void createPlayStateTimer();
    void applyTabOrder();
    void recentre();

    PlaybackController m_playback;
    std::string m_soundPath; // FSoundPath
    std::string m_iniFileName; // FIniFileName
    bool m_volumeRestored = false; // the slider shows the stored volume
    bool m_endingSession = false;
    bool m_recentred = false;
    bool m_destroyed = false;
};

} // namespace clapdeck
