/*
 * Builds the board's window with absolute pixel positions, connects its controls to the playback
 * controller and carries the window from creation to destruction. The constructor only makes
 * widgets; doCreate later sets the paths, starts the engine and restores the volume. Clicks and
 * slider moves go down to the controller, and a timer brings the play state back to Pause and
 * Stop. A normal close saves through closeEvent, while endSession saves by itself and then closes.
 * The flags for a restored volume and an ending session decide which of these paths may write the
 * settings or open a dialog.
 */
#include "MainForm_Unit.h"

#include "Application.h"
#include "application_title.h"
#include "ini_file.h"
#include "logging.h"
#include "message_boxes.h"
#include "program_folder.h"
#include "volume_setting.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace clapdeck {

namespace {

// The position here fixes which effect a caption stands for: entry n - 1 labels the button whose
// Tag is n, and that Tag is what the controller is asked to play. Moving an entry therefore
// changes the label without changing the sound.
constexpr const char* kEffectCaptions[kEffectCount] = {
    "鄙视声音",
    "鞭打男人",
    "搓碟",
    "打饱嗝声",
    "打呼噜",
    "打架现场声音",
    "打喷嚏",
    "刀剑出鞘",
    "电话占线",
    "放屁",
    "非诚勿扰亮灯",
    "给枪上膛",
    "狗叫",
    "鼓声",
    "鬼叫声(男)",
    "鬼叫声(女)",
    "哈欠声",
    "欢呼掌声",
    "机枪扫射",
    "激烈掌声",
    "尖叫声",
    "贱笑",
    "惊呼声",
    "精神病热线",
    "救护车",
    "开枪",
    "恐怖笛声",
    "男人咳嗽声",
    "女人呻吟声",
    "敲锣声音",
    "敲钟声",
    "亲嘴声(敷衍)",
    "亲嘴声(女)",
    "轻微掌声",
    "群斗剑击",
    "群众笑声",
    "手枪声音",
    "乌鸦飞过",
    "小孩叫声",
    "小孩哭声",
    "邪恶的笑",
    "心跳声",
    "新闻联播",
    "英文正数",
    "婴儿笑声",
    "砸玻璃声音",
    "直升飞机",
    "憨大哥笑声",
    "做人要厚道点",
};

// Tops of the seven rows of effect buttons (the steps are not even).
constexpr int kRowTops[7] = {72, 116, 160, 203, 246, 289, 332};
// With the column step of 103 this leaves 6 pixels between buttons. The seventh column ends at 16
// + 618 + 97 = 731, level with the right edge of the strip and of the bevel, 16 pixels short of
// the client width.
constexpr int kButtonWidth = 97;
constexpr int kButtonHeight = 30;

QString utf8(const char* text)
{
    return QString::fromUtf8(text);
}

} // namespace

// ---- TMainForm --------------------------------------------------------------------------

TMainForm::TMainForm(EngineCalls& engine, const StripFactory& makeStrip, QWidget* parent)
    : QWidget(parent,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_playback(engine)
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(utf8(kApplicationTitle));
    setFixedSize(kClientWidth, kClientHeight);

    // The size is in pixels, not points, so the captions do not grow with the screen's logical DPI
    // while the control rectangles stay fixed.
    QFont font(QStringLiteral("宋体"));
    font.setPixelSize(12);
    setFont(font);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);

    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(
            QStringLiteral(":/clapdeck/icons/clapdeck-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);

    // The controls must exist before the tab order is applied, as tabOrder() reads the member
    // pointers that this call fills.
    createControls(makeStrip);
    applyTabOrder();
}

TMainForm::~TMainForm()
{
    // Does nothing if doDestroy has already run. Otherwise it frees the engine here, while
    // m_playback and the child controls still exist; QWidget's destructor deletes the children
    // only afterwards.
    doDestroy();
}

void TMainForm::createControls(const StripFactory& makeStrip)
{
    // In this order: it is the controls' stacking order.
    createEffectButtons();
    createPlayButtons();
    createVolumeSlider();
    createStrip(makeStrip);
    // Comes after the slider is made, because Label2 takes TrackBar1 as its buddy and gives it its
    // accessible name.
    createLabelsAndBevel();
    createPlayStateTimer();
}

void TMainForm::createEffectButtons()
{
    for (int n = 1; n <= kEffectCount; ++n) {
        auto* button = new TBitBtn(this);
        button->setObjectName(QStringLiteral("Button%1").arg(n));
        // The effect number, counted from 1, that both the click and the approach pass to the
        // controller.
        button->Tag = n;
        button->setText(utf8(kEffectCaptions[n - 1]));
        // Fills rows of seven from the left. For n = 9, 8 % 7 gives column 1 and 8 / 7 gives row
        // 1, so the button stands at x = 119, y = 116.
        const int column = (n - 1) % 7;
        const int row = (n - 1) / 7;
        button->setGeometry(16 + 103 * column, kRowTops[row], kButtonWidth, kButtonHeight);
        connect(
            button, &QPushButton::clicked, this, guarded([this, button] { Button1Click(button); }));
        // A sound output that rests while nothing plays wakes before the click, not on it,
        // and the effect's file is opened and decoding before the click asks for it.
        connect(button, &TBitBtn::approached, this,
            [this, button] { m_playback.expectPlay(button->Tag); });
        Buttons[n - 1] = button;
    }
}

void TMainForm::createPlayButtons()
{
    PauseBitBtn = new TBitBtn(this);
    PauseBitBtn->setObjectName(QStringLiteral("PauseBitBtn"));
    PauseBitBtn->setText(utf8(kPauseCaption));
    PauseBitBtn->setGeometry(16, 420, kButtonWidth, kButtonHeight);
    // Nothing plays yet. From here on only PlayStateTimerTimer enables or disables Pause and Stop,
    // from the polled state.
    PauseBitBtn->setEnabled(false);
    connect(PauseBitBtn, &QPushButton::clicked, this,
        guarded([this] { PauseBitBtnClick(PauseBitBtn); }));

    StopBitBtn = new TBitBtn(this);
    StopBitBtn->setObjectName(QStringLiteral("StopBitBtn"));
    StopBitBtn->setText(utf8(kStopCaption));
    StopBitBtn->setGeometry(119, 420, kButtonWidth, kButtonHeight);
    StopBitBtn->setEnabled(false);
    connect(
        StopBitBtn, &QPushButton::clicked, this, guarded([this] { StopBitBtnClick(StopBitBtn); }));
}

void TMainForm::createVolumeSlider()
{
    TrackBar1 = new TTrackBar(this);
    TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
    TrackBar1->setGeometry(581, 424, 150, 22);
    // Connected before the position is first set, so the move that restoreVolume makes also
    // reaches the controller.
    connect(TrackBar1, &TTrackBar::change, this, guarded([this] { TrackBar1Change(TrackBar1); }));
}

void TMainForm::createStrip(const StripFactory& makeStrip)
{
    // An empty factory counts as false here; calling it would throw. A factory that is given must
    // return a control, since the pointer is used at once.
    ShowBrowser = makeStrip ? makeStrip(this) : new TInfoStrip(this);
    ShowBrowser->setObjectName(QStringLiteral("ShowBrowser"));
    ShowBrowser->setGeometry(16, 8, 715, 53);
    ShowBrowser->setFocusPolicy(Qt::StrongFocus);
}

// The red hint, the volume slider's caption (which also names the slider to assistive tools) and
// the line above Pause and Stop.
void TMainForm::createLabelsAndBevel()
{
    Label1 = new QLabel(utf8("提示：记得打开KX内放哦，否则可能听不到声音！"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(16, 374, 264, 12);
    QPalette red = Label1->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    Label1->setPalette(red);

    Label2 = new QLabel(utf8("音量："), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(539, 430, 36, 12);
    Label2->setBuddy(TrackBar1);
    TrackBar1->setAccessibleName(Label2->text());

    for (QLabel* label : {Label1, Label2}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->setAccessibleName(label->text());
    }

    Bevel1 = new TBevel(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setGeometry(16, 400, 715, 14);
}

void TMainForm::createPlayStateTimer()
{
    PlayStateTimer = new QTimer(this);
    PlayStateTimer->setObjectName(QStringLiteral("PlayStateTimer"));
    connect(PlayStateTimer, &QTimer::timeout, this,
        guarded([this] { PlayStateTimerTimer(PlayStateTimer); }));
    // The timer is active from construction, and FormCreate changes its interval before the engine
    // starts. Ticks can therefore arrive in the event loop of a start-up message, before creation
    // has finished.
    PlayStateTimer->start(100);
}

QList<QWidget*> TMainForm::tabOrder() const
{
    QList<QWidget*> order(Buttons.begin(), Buttons.end());
    order << PauseBitBtn << StopBitBtn << TrackBar1 << ShowBrowser;
    return order;
}

void TMainForm::applyTabOrder()
{
    // Each call places the second widget directly after the first, so the pairs have to be linked
    // from front to back for the whole chain to hold.
    const QList<QWidget*> order = tabOrder();
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

std::string TMainForm::programFolder() const
{
    if (std::optional<std::string> folder = executableFolder())
        return *folder;
    // applicationDirPath() has no slash at its end, and callers append names such as "Sound/"
    // directly, so one is added.
    return QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString() + '/';
}

// ---- creation, close, destruction -------------------------------------------------------

void TMainForm::doCreate()
{
    // An exception from a step before the volume is restored leaves m_volumeRestored false, and
    // endSession and saveForSession then do not touch the settings file.
    try {
        FormCreate(this);
    } catch (...) {
        reportCurrentException();
    }
}

void TMainForm::FormCreate(QObject*)
{
    m_soundPath = programFolder() + "Sound/";
    m_playback.setSoundPath(m_soundPath);
    m_iniFileName = programFolder() + "Config.ini";
    m_playback.resetCurrentChannel();
    PlayStateTimer->setInterval(200);
    // A callback may open a message with an event loop of its own, in which a termination signal
    // or session end is still handled. endSession can thus run before this call returns, which is
    // why the flag is tested below.
    m_playback.startEngine({
        .versionMismatch
        = [this](const std::string& text) { showVersionMessage(utf8(text.c_str())); },
        .initFailed = [this](const std::string& text) { showInitMessage(utf8(text.c_str())); },
    });
    startupMark("engine started");
    if (m_endingSession) // told to end while a start-up message was open
        return;
    restoreVolume();
    // Set only after the slider has its restored position. Before that, a save at the session's
    // end would replace the stored volume with the slider's initial one.
    m_volumeRestored = true;
    openInfoBanner();
}

void TMainForm::restoreVolume()
{
    // The slider clamps the value and runs its change event only when the position moves.
    VolumeSource source = VolumeSource::Stored;
    // The source only selects the log line; the returned volume is applied in every case.
    const int volume = readVolumeSetting(m_iniFileName, &source);
    const QString file = QFile::decodeName(QByteArray::fromStdString(m_iniFileName));
    switch (source) {
    case VolumeSource::Stored:
        qCInfo(lcSettings).noquote() << "volume" << volume << "restored from" << file;
        break;
    case VolumeSource::NoFile:
        qCInfo(lcSettings).noquote() << "no settings file at" << file << "- volume 100";
        break;
    case VolumeSource::NoEntry:
        qCInfo(lcSettings).noquote() << "no [App] Volume entry in" << file << "- volume 100";
        break;
    case VolumeSource::Unreadable:
        qCWarning(lcSettings).noquote() << "cannot read" << file << "- volume 100";
        break;
    case VolumeSource::NotANumber:
        qCWarning(lcSettings).noquote()
            << "the [App] Volume entry in" << file << "is not a number - volume 100";
        break;
    }
    // When the slider already stands at this value, no change event follows and applyVolume is not
    // called. Button1Click hands over the current position with each effect anyway.
    TrackBar1->setPosition(volume);
}

void TMainForm::openInfoBanner()
{
    ShowBrowser->openInfoBanner();
}

void TMainForm::saveSettings()
{
    try {
        writeVolumeSetting(m_iniFileName, TrackBar1->position());
    } catch (const IniFileError& error) {
        // The text goes through "%s" so that a percent sign in it, from a path for example, is not
        // taken as a format.
        qCWarning(lcSettings, "%s", error.what());
        // The same message, with the name as the user knows it.
        throw std::runtime_error(
            QStringLiteral("Unable to write to %1")
                .arg(QFile::decodeName(QByteArray::fromStdString(m_iniFileName)))
                .toUtf8()
                .toStdString());
    }
}

void TMainForm::sessionEnding()
{
    // A volume change is not lost when the session ends with the board open. Nobody is
    // there to read a failure.
    try {
        saveSettings();
    } catch (...) {
    }
}

void TMainForm::showVersionMessage(const QString& text)
{
    // Once the session is ending, endEventLoops may already have run, and a box opened after it
    // would start a loop that nothing is left to end.
    if (!m_endingSession)
        showSystemErrorBox(text);
}

void TMainForm::showInitMessage(const QString& text)
{
    if (!m_endingSession)
        showPlainMessage(text);
}

void TMainForm::FormClose(QObject*)
{
    saveSettings();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // The close() in endSession arrives here with the flag set. The saving has been dealt with
    // there, so the window closes without a second attempt and without a dialog.
    if (m_endingSession) {
        event->accept();
        return;
    }
    try {
        FormClose(this);
        event->accept();
    } catch (...) {
        // A close event is accepted by default, so it must be refused explicitly for the window to
        // stay open after a failed save.
        event->ignore();
        reportCurrentException();
    }
}

void TMainForm::endSession()
{
    // A session end and a termination signal can both arrive; the later one finds the flag set and
    // does nothing.
    if (m_endingSession)
        return;
    // Set before the save and the close, since closeEvent and the start-up message functions read
    // it to keep dialogs away.
    m_endingSession = true;
    if (m_volumeRestored) {
        try {
            sessionEnding();
        } catch (...) {
            // The session is going away: there is nobody to tell.
        }
    }
    close();
    // Ends the message loop, and the loop of a start-up message that may still be open.
    TApplication::endEventLoops();
}

void TMainForm::saveForSession()
{
    // While the session is ending, endSession does its own save.
    if (!m_volumeRestored || m_endingSession)
        return;
    try {
        saveSettings();
    } catch (...) {
        // A failure shows at the next close, where the user is there to read it.
    }
}

void TMainForm::doDestroy()
{
    // The flag is set before the work, so the destructor's call after an explicit one returns
    // here, and a failed attempt is not repeated.
    if (std::exchange(m_destroyed, true))
        return;
    // Stopped first, so that no tick polls the engine once it is freed, even if a failure report
    // runs an event loop.
    PlayStateTimer->stop();
    try {
        FormDestroy(this);
    } catch (...) {
        reportCurrentException();
    }
}

void TMainForm::FormDestroy(QObject*)
{
    m_playback.freeEngine();
}

// ---- handlers ---------------------------------------------------------------------------

void TMainForm::Button1Click(QObject* Sender)
{
    const auto* button = qobject_cast<const TBitBtn*>(Sender);
    // A sender that is not a TBitBtn, or a null one, is ignored: it has no effect number to play.
    if (!button)
        return;
    m_playback.playEffect(button->Tag, TrackBar1->position(), TrackBar1->maximum());
}

void TMainForm::PauseBitBtnClick(QObject*)
{
    m_playback.pauseOrResume();
}

void TMainForm::StopBitBtnClick(QObject*)
{
    m_playback.stop();
}

void TMainForm::TrackBar1Change(QObject*)
{
    m_playback.applyVolume(TrackBar1->position(), TrackBar1->maximum());
}

void TMainForm::PlayStateTimerTimer(QObject*)
{
    // An empty result leaves both buttons as they are; otherwise the caption and both enabled
    // states are set together from one poll.
    const std::optional<ViewState> view = m_playback.pollPlayState();
    if (!view)
        return;
    PauseBitBtn->setEnabled(view->pauseEnabled);
    PauseBitBtn->setText(utf8(view->pauseCaption.c_str()));
    StopBitBtn->setEnabled(view->stopEnabled);
}

// ---- showing ----------------------------------------------------------------------------

void TMainForm::showCentred()
{
    Buttons[0]->setFocus();
    // The frame's size is usually unknown before the window shows, so this first placing works
    // with the client size; event() corrects it later.
    recentre();
    show();
    activateWindow();
}

void TMainForm::recentre()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The work area may not start at 0,0, so its origin is added to half the spare space. In a
    // 1920 by 1080 area at the origin, a 747 by 470 window goes to 586,305; with a frame of 749 by
    // 500 it goes to 585,290.
    const QRect area = screen->availableGeometry();
    const QSize frame = frameGeometry().size();
    move(area.x() + (area.width() - frame.width()) / 2,
        area.y() + (area.height() - frame.height()) / 2);
}

bool TMainForm::event(QEvent* event)
{
    // The base class handles the event first, so the geometry checks below see its effect.
    const bool result = QWidget::event(event);
    // The window manager's frame is known only once the window is shown: centre it again,
    // once, when it first differs from the client area.
    if (!m_recentred && isVisible()
        && (event->type() == QEvent::Move || event->type() == QEvent::Resize
            || event->type() == QEvent::WindowActivate)
        && frameGeometry().size() != size()) {
        // Set before recentre(), whose move() can send a Move event straight back into this
        // function. It also keeps the window where the user later drags it.
        m_recentred = true;
        recentre();
    }
    return result;
}

} // namespace clapdeck
