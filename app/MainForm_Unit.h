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

#include "info_strip.h"
#include "playback_controller.h"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <string>

namespace clapdeck {

// A push button carrying a number. Enter (also keypad Enter) clicks it on key press and again
// on each auto-repeat, with no Shift, Ctrl or Alt held; Space clicks it on release.
//
// Sound before pixels: Qt paints a button synchronously when it is pressed and again before it
// emits clicked(). In a window composed with OpenGL (the web strip's), and in software where
// there is no GPU, each such paint holds the click for milliseconds. Here the mouse and key
// events that press and click the button paint on the next pass of the event loop instead, so
// the click's handler runs first; what is painted, and which events click, are Qt's own.
//
// approached() is the warning a click may follow: the pointer entered the button, or a mouse
// button or key went down on it.
class TBitBtn : public QPushButton {
    Q_OBJECT
public:
    explicit TBitBtn(QWidget* parent = nullptr) : QPushButton(parent) { }

    int Tag = 0;

signals:
    void approached();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// A horizontal slider whose change() signal follows a track bar's change event: it fires for
// every scroll notification caused by the user (keys, clicks in the groove, drags, the wheel,
// the end of a key press or of a mouse press) whether or not the position moved, and for a
// position set by code only when the clamped value differs from the current one. It never
// follows valueChanged().
//
// Keys, as on a horizontal track bar: Left/Up and PgUp move towards the minimum, Right/Down
// and PgDn towards the maximum, Home/End to the ends. A key press that cannot move the
// position (at the range end) sends nothing; its release still ends the track once.
class TTrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TTrackBar(QWidget* parent = nullptr);

    [[nodiscard]] int position() const { return value(); }
    void setPosition(int position);

signals:
    void change();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Runs a base handler and then fires change() once per slider action it triggered.
    template <typename Base> void notifyActions(Base&& base);

    int m_actions = 0;
    bool m_counting = false;
    bool m_mouseDown = false;
    bool m_dragged = false;
};

// A line along the top edge of its rectangle.
class TBevel : public QWidget {
    Q_OBJECT
public:
    explicit TBevel(QWidget* parent = nullptr) : QWidget(parent) { }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TMainForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 747;
    static constexpr int kClientHeight = 470;
    static constexpr int kEffectCount = 49;

    // Makes the web strip's control (ShowBrowser) as a child of the window; without one the
    // strip is a plain TInfoStrip that loads nothing.
    using StripFactory = std::function<TInfoStrip*(QWidget* parent)>;

    explicit TMainForm(
        EngineCalls engine = {}, const StripFactory& makeStrip = {}, QWidget* parent = nullptr);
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
    // Creation step 7: sets TrackBar1's position from the settings file.
    virtual void restoreVolume();
    // Creation step 8: starts loading the info page into ShowBrowser.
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
