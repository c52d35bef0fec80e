// The board window under a real X server (a private Xvfb started by main(), for these tests
// and those of the window's buttons and slider): layout, start state, failure reporting, the
// play-state poll and the volume setting. The audio engine is the kit's FakeEngine at the
// controller's seam, and the web strip is the window's plain strip (the browser has tests of
// its own).
#include "child_process.h"
#include "display_arguments.h"
#include "error_text.h"
#include "files.h"
#include "font_substitutions.h"
#include "message_boxes.h"
#include "termination_signals.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace clapdeck;
using namespace clapdeck::window_test;

namespace {

// ---- layout ----------------------------------------------------------------------------

struct ControlRow {
    const char* name;
    QRect geometry;
    const char* caption; // also the accessible name; nullptr: none
    bool enabled;
    int tab; // position in the tab order, -1: none
};

const ControlRow kControls[] = {
    {"Button1", {16, 72, 97, 30}, "鄙视声音", true, 0},
    {"Button2", {119, 72, 97, 30}, "鞭打男人", true, 1},
    {"Button3", {222, 72, 97, 30}, "搓碟", true, 2},
    {"Button4", {325, 72, 97, 30}, "打饱嗝声", true, 3},
    {"Button5", {428, 72, 97, 30}, "打呼噜", true, 4},
    {"Button6", {531, 72, 97, 30}, "打架现场声音", true, 5},
    {"Button7", {634, 72, 97, 30}, "打喷嚏", true, 6},
    {"Button8", {16, 116, 97, 30}, "刀剑出鞘", true, 7},
    {"Button9", {119, 116, 97, 30}, "电话占线", true, 8},
    {"Button10", {222, 116, 97, 30}, "放屁", true, 9},
    {"Button11", {325, 116, 97, 30}, "非诚勿扰亮灯", true, 10},
    {"Button12", {428, 116, 97, 30}, "给枪上膛", true, 11},
    {"Button13", {531, 116, 97, 30}, "狗叫", true, 12},
    {"Button14", {634, 116, 97, 30}, "鼓声", true, 13},
    {"Button15", {16, 160, 97, 30}, "鬼叫声(男)", true, 14},
    {"Button16", {119, 160, 97, 30}, "鬼叫声(女)", true, 15},
    {"Button17", {222, 160, 97, 30}, "哈欠声", true, 16},
    {"Button18", {325, 160, 97, 30}, "欢呼掌声", true, 17},
    {"Button19", {428, 160, 97, 30}, "机枪扫射", true, 18},
    {"Button20", {531, 160, 97, 30}, "激烈掌声", true, 19},
    {"Button21", {634, 160, 97, 30}, "尖叫声", true, 20},
    {"Button22", {16, 203, 97, 30}, "贱笑", true, 21},
    {"Button23", {119, 203, 97, 30}, "惊呼声", true, 22},
    {"Button24", {222, 203, 97, 30}, "精神病热线", true, 23},
    {"Button25", {325, 203, 97, 30}, "救护车", true, 24},
    {"Button26", {428, 203, 97, 30}, "开枪", true, 25},
    {"Button27", {531, 203, 97, 30}, "恐怖笛声", true, 26},
    {"Button28", {634, 203, 97, 30}, "男人咳嗽声", true, 27},
    {"Button29", {16, 246, 97, 30}, "女人呻吟声", true, 28},
    {"Button30", {119, 246, 97, 30}, "敲锣声音", true, 29},
    {"Button31", {222, 246, 97, 30}, "敲钟声", true, 30},
    {"Button32", {325, 246, 97, 30}, "亲嘴声(敷衍)", true, 31},
    {"Button33", {428, 246, 97, 30}, "亲嘴声(女)", true, 32},
    {"Button34", {531, 246, 97, 30}, "轻微掌声", true, 33},
    {"Button35", {634, 246, 97, 30}, "群斗剑击", true, 34},
    {"Button36", {16, 289, 97, 30}, "群众笑声", true, 35},
    {"Button37", {119, 289, 97, 30}, "手枪声音", true, 36},
    {"Button38", {222, 289, 97, 30}, "乌鸦飞过", true, 37},
    {"Button39", {325, 289, 97, 30}, "小孩叫声", true, 38},
    {"Button40", {428, 289, 97, 30}, "小孩哭声", true, 39},
    {"Button41", {531, 289, 97, 30}, "邪恶的笑", true, 40},
    {"Button42", {634, 289, 97, 30}, "心跳声", true, 41},
    {"Button43", {16, 332, 97, 30}, "新闻联播", true, 42},
    {"Button44", {119, 332, 97, 30}, "英文正数", true, 43},
    {"Button45", {222, 332, 97, 30}, "婴儿笑声", true, 44},
    {"Button46", {325, 332, 97, 30}, "砸玻璃声音", true, 45},
    {"Button47", {428, 332, 97, 30}, "直升飞机", true, 46},
    {"Button48", {531, 332, 97, 30}, "憨大哥笑声", true, 47},
    {"Button49", {634, 332, 97, 30}, "做人要厚道点", true, 48},
    {"PauseBitBtn", {16, 420, 97, 30}, "暂停", false, 49},
    {"StopBitBtn", {119, 420, 97, 30}, "停止", false, 50},
    {"TrackBar1", {581, 424, 150, 22}, "音量：", true, 51},
    {"ShowBrowser", {16, 8, 715, 53}, nullptr, true, 52},
    {"Label1", {16, 374, 264, 12}, "提示：记得打开KX内放哦，否则可能听不到声音！", true, -1},
    {"Label2", {539, 430, 36, 12}, "音量：", true, -1},
    {"Bevel1", {16, 400, 715, 14}, nullptr, true, -1},
};

TEST_F(MainWindow, ControlsHaveTheirPlaceCaptionStateAndTabPosition)
{
    TestForm& f = startForm();

    // The tab chain, as Tab walks it: widgets that take focus by Tab, from Button1 on.
    QList<QWidget*> chain;
    QWidget* w = f.Buttons[0];
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w;
        w = w->nextInFocusChain();
    } while (w != f.Buttons[0] && chain.size() < 200);

    for (const ControlRow& row : kControls) {
        SCOPED_TRACE(row.name);
        auto* control = f.findChild<QWidget*>(QString::fromUtf8(row.name));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->geometry(), row.geometry);
        EXPECT_EQ(control->isEnabled(), row.enabled);
        const QString caption = row.caption ? QString::fromUtf8(row.caption) : QString();
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            EXPECT_EQ(button->text(), caption);
        }
        if (auto* label = qobject_cast<QLabel*>(control)) {
            EXPECT_EQ(label->text(), caption);
        }
        if (row.caption) {
            QAccessibleInterface* access = QAccessible::queryAccessibleInterface(control);
            ASSERT_NE(access, nullptr);
            EXPECT_EQ(access->text(QAccessible::Name), caption);
        }
        EXPECT_EQ(chain.indexOf(control), row.tab);
        if (auto* button = qobject_cast<TBitBtn*>(control); button && row.tab < 49) {
            EXPECT_EQ(button->Tag, row.tab + 1);
        }
    }
    EXPECT_EQ(chain.size(), 53);

    // Each effect button plays its own effect.
    for (int n = 1; n <= kEffectCount; ++n) {
        QTest::mouseClick(f.Buttons[n - 1], Qt::LeftButton);
        ASSERT_EQ(engine.created.size(), static_cast<size_t>(n));
        EXPECT_EQ(engine.created.back(),
            ((QCoreApplication::applicationDirPath() + u'/')
                + QStringLiteral("Sound/%1.mp3").arg(n))
                .toStdString());
    }
}

TEST_F(MainWindow, StartsCentredFixedWithItsFontIconAndTimer)
{
    TestForm& f = makeForm();
    EXPECT_EQ(f.PlayStateTimer->interval(), 100); // as loaded
    EXPECT_TRUE(f.PlayStateTimer->isActive());
    f.doCreate();
    EXPECT_EQ(f.PlayStateTimer->interval(), 200);
    EXPECT_EQ(engine.inits, 1);
    EXPECT_TRUE(f.bannerOpened);
    const std::string folder
        = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString() + '/';
    EXPECT_EQ(f.FSoundPath(), folder + "Sound/");
    EXPECT_EQ(f.FIniFileName(), folder + "Config.ini");
    EXPECT_EQ(f.playback().currentChannel(), 0u);

    f.showCentred();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    EXPECT_EQ(QApplication::focusWidget(), f.Buttons[0]);
    EXPECT_EQ(f.windowTitle(), QStringLiteral("欢乐音匣"));
    EXPECT_EQ(f.size(), QSize(747, 470));
    EXPECT_EQ(f.minimumSize(), f.maximumSize());
    EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(f.windowFlags() & Qt::WindowCloseButtonHint);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.frameGeometry().center() == area.center(); }))
        << "frame centre " << f.frameGeometry().center().x() << ","
        << f.frameGeometry().center().y();
    EXPECT_EQ(f.palette().color(QPalette::Window), f.palette().color(QPalette::Button));
    EXPECT_EQ(f.Label1->palette().color(QPalette::WindowText), QColor(Qt::red));

    // "宋体" 12 px resolves to an installed CJK font that has every caption's characters.
    const QFontInfo info(f.Buttons[0]->font());
    EXPECT_EQ(info.pixelSize(), 12);
    EXPECT_TRUE(info.family().contains(QStringLiteral("UMing"))
        || info.family().contains(QStringLiteral("CJK")))
        << info.family().toStdString();
    const QFontMetrics metrics(f.Buttons[0]->font());
    for (const QWidget* control : f.findChildren<QWidget*>()) {
        QString text;
        if (auto* button = qobject_cast<const QAbstractButton*>(control))
            text = button->text();
        if (auto* label = qobject_cast<const QLabel*>(control))
            text = label->text();
        for (const QChar c : text)
            EXPECT_TRUE(metrics.inFont(c)) << control->objectName().toStdString();
    }

    const QList<QSize> sizes = f.windowIcon().availableSizes();
    for (int size : {16, 32, 48, 256})
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
}

// ---- failures and start-up messages ---------------------------------------------------

TEST(ErrorBoxText, AppendsAFullStopAfterCharactersThatSortAfterIt)
{
    const std::pair<QString, QString> cases[] = {
        {"abc", "abc."},
        {"abc.", "abc."},
        {"abc!", "abc!"},
        {"abc)", "abc)"},
        {"abc,", "abc,"},
        {"abc-", "abc-"},
        {"abc ", "abc "},
        {"abc\"", "abc\""},
        {"abc/", "abc/."},
        {"abc?", "abc?."},
        {"abc\n", "abc\n"},
        {"", ""},
        {"出错了。", "出错了。."},
        {"Unable to write to /x/Config.ini", "Unable to write to /x/Config.ini."},
    };
    for (const auto& [message, shown] : cases)
        EXPECT_EQ(errorBoxText(message), shown) << message.toStdString();
}

// Of the command line only Qt's way to the display survives; Chromium's switches never reach
// the strip's browser.
TEST(KeepDisplayArguments, KeepsTheDisplayOptionsAndDropsEverythingElse)
{
    using Words = std::vector<std::string>;
    const std::pair<Words, Words> cases[] = {
        {{"Clapdeck"}, {"Clapdeck"}},
        {{"Clapdeck", "--webEngineArgs", "--remote-debugging-port=9333"}, {"Clapdeck"}},
        {{"Clapdeck", "-display", ":5", "--webEngineArgs", "--host-resolver-rules=MAP * x"},
            {"Clapdeck", "-display", ":5"}},
        {{"Clapdeck", "--platform", "xcb", "-style", "fusion", "--display", ":1"},
            {"Clapdeck", "--platform", "xcb", "--display", ":1"}},
        {{"Clapdeck", "--remote-debugging-port=1", "-platform"}, {"Clapdeck"}},
        {{"Clapdeck", "-platform=xcb", "file.mp3"}, {"Clapdeck"}},
    };
    for (const auto& [given, kept] : cases) {
        Words words = given;
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int argc = keepDisplayArguments(static_cast<int>(given.size()), argv.data());
        ASSERT_EQ(argc, static_cast<int>(kept.size())) << given.size();
        EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
        for (int i = 0; i < argc; ++i)
            EXPECT_EQ(argv[static_cast<std::size_t>(i)], kept[static_cast<std::size_t>(i)]);
    }
}

// Under nohup SIGHUP is ignored and must stay so; a caller's own handler comes back at the end.
TEST(TerminationSignals, LeaveIgnoredSignalsAloneAndRestoreWhatWasThere)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction custom = {};
    custom.sa_handler = [](int) {};
    struct sigaction before[2];
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before[0]), 0);
    ASSERT_EQ(::sigaction(SIGINT, &custom, &before[1]), 0);
    {
        int ends = 0;
        TerminationSignals routed([&ends] { ++ends; });
        ::raise(SIGHUP); // ignored: the process lives on and nothing ends
        QTest::qWait(100);
        EXPECT_EQ(ends, 0);
        ::raise(SIGINT);
        ASSERT_TRUE(QTest::qWaitFor([&ends] { return ends > 0; }, 5000));
    }
    struct sigaction now = {};
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, custom.sa_handler);
    ::sigaction(SIGHUP, &before[0], nullptr);
    ::sigaction(SIGINT, &before[1], nullptr);
}

// A signal that comes while the board holds them (from before main()) waits, and is handled
// once, as soon as the handler is in place; later ones go through the event loop as always.
TEST(TerminationSignals, OneThatCameWhileHeldIsHandledOnceTheHandlerIsInPlace)
{
    holdTerminationSignals();
    ::raise(SIGTERM); // this thread's own: pending while held, whatever other threads do
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGTERM), 1);
    int ends = 0;
    {
        TerminationSignals routed([&ends] { ++ends; });
        routed.takePending();
        EXPECT_EQ(ends, 1);
        routed.takePending();
        EXPECT_EQ(ends, 1) << "handled once";
        ::raise(SIGTERM);
        ASSERT_TRUE(QTest::qWaitFor([&ends] { return ends == 2; }, 5000));
    }
    sigset_t blocked;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(::sigismember(&blocked, SIGTERM), 0) << "taken again by this thread";
}

TEST_F(MainWindow, EngineStartMessagesAreShownAndTheWindowGoesOn)
{
    engine.version = 0x02030000;
    engine.initResult = FALSE;
    TestForm& f = makeForm();
    {
        BoxCloser boxes;
        f.doCreate();
        ASSERT_EQ(boxes.seen.size(), 2u);
        EXPECT_EQ(boxes.seen[0].title, QStringLiteral("Error"));
        EXPECT_EQ(boxes.seen[0].text, QStringLiteral("\"Bass.dll\" 文件版本不合适! "));
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.seen[0].buttons, 1);
        EXPECT_EQ(boxes.seen[1].title, QStringLiteral("欢乐音匣"));
        EXPECT_EQ(boxes.seen[1].text, QStringLiteral("初始化错误")); // no full stop added
        EXPECT_EQ(boxes.seen[1].icon, QMessageBox::NoIcon);
        EXPECT_EQ(boxes.seen[1].buttons, 1);
    }
    EXPECT_TRUE(f.bannerOpened); // the remaining steps ran
}

TEST_F(MainWindow, AFailingCreationStepIsReportedAndSkipsTheRest)
{
    TestForm& f = makeForm();
    f.onRestoreVolume = [] { throw std::runtime_error("出错了。"); };
    BoxCloser boxes;
    f.doCreate();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, QStringLiteral("欢乐音匣"));
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("出错了。."));
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.seen[0].buttons, 1);
    EXPECT_FALSE(f.bannerOpened);
    EXPECT_EQ(f.PlayStateTimer->interval(), 200); // the steps before it ran

    f.showCentred(); // the window still opens and works
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    QTest::mouseClick(f.Buttons[2], Qt::LeftButton);
    EXPECT_EQ(engine.created.size(), 1u);
}

TEST_F(MainWindow, AFailingHandlerIsReportedAndTheBoardGoesOn)
{
    TestForm& f = startForm();
    BoxCloser boxes;
    engine.throwOnCreate = true;
    QTest::mouseClick(f.Buttons[2], Qt::LeftButton);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Stream failed!"));
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);

    engine.throwOnCreate = false;
    QTest::mouseClick(f.Buttons[3], Qt::LeftButton);
    ASSERT_EQ(engine.created.size(), 1u);
    EXPECT_TRUE(endsWith(engine.created[0], "/Sound/4.mp3"));
}

TEST_F(MainWindow, AFailedSaveAtCloseKeepsTheWindowOpen)
{
    TestForm& f = startForm();
    int saves = 0;
    f.onSaveSettings = [&] {
        ++saves;
        throw std::runtime_error("Unable to write to /ro/Config.ini");
    };
    {
        BoxCloser boxes;
        EXPECT_FALSE(f.close());
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Unable to write to /ro/Config.ini."));
    }
    EXPECT_TRUE(f.isVisible());
    f.onSaveSettings = [&] { ++saves; };
    EXPECT_TRUE(f.close());
    EXPECT_EQ(saves, 2);
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(engine.frees, 0); // freed at destruction, not at close
    f.doDestroy();
    EXPECT_EQ(engine.frees, 1);
}

TEST_F(MainWindow, EndingTheSessionClosesWithoutFormClose)
{
    TestForm& f = startForm();
    int saves = 0;
    f.onSaveSettings = [&] { ++saves; };
    f.endSession();
    EXPECT_FALSE(f.isVisible());
    // Saved once, by the session's end itself; the close's save does not run as well.
    EXPECT_EQ(saves, 1);
}

// The session's end ends the loops that run and leaves every later one to run: inside the
// message loop (as the board runs) and outside it (as the window's tests and a start-up
// message run it), a message box after the end is still shown and answered.
TEST_F(MainWindow, EndingTheSessionEndsTheRunningLoopsAndNoLaterOne)
{
    for (const bool inMessageLoop : {true, false}) {
        SCOPED_TRACE(inMessageLoop ? "in the message loop" : "outside it");
        TestForm& f = startForm();
        if (inMessageLoop) {
            QTimer::singleShot(0, &f, [&f] { f.endSession(); });
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
            guard.start(5000);
            EXPECT_EQ(TApplication::runMessageLoop(), 0) << "the session's end ended the loop";
            EXPECT_FALSE(TApplication::messageLoopRuns());
        } else {
            f.endSession();
        }
        EXPECT_FALSE(f.isVisible());
        BoxCloser boxes;
        showErrorBox(QStringLiteral("Shown after the end"));
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Shown after the end."));
    }
}

// ---- the play-state poll --------------------------------------------------------------

TEST_F(MainWindow, PollAppliesEachViewStateAndOnlyThePollDoes)
{
    TestForm& f = startForm();
    QTest::mouseClick(f.Buttons[0], Qt::LeftButton);
    // Nothing changes at the click itself; the next tick does.
    EXPECT_FALSE(f.PauseBitBtn->isEnabled());
    EXPECT_FALSE(f.StopBitBtn->isEnabled());

    const struct {
        DWORD activity;
        bool pause;
        bool stop;
        const char* caption;
    } rows[] = {
        {BASS_ACTIVE_PLAYING, true, true, "暂停"},
        {BASS_ACTIVE_PAUSED, true, true, "播放"},
        {BASS_ACTIVE_STALLED, true, true, "播放"}, // unchanged
        {BASS_ACTIVE_STOPPED, false, false, "暂停"},
        {7, false, false, "暂停"}, // unknown answer: unchanged
        {BASS_ACTIVE_PAUSED, true, true, "播放"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.activity);
        engine.activity = row.activity;
        const int queries = engine.activityQueries;
        // A full tick has run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine.activityQueries >= queries + 2; }));
        EXPECT_EQ(f.PauseBitBtn->isEnabled(), row.pause);
        EXPECT_EQ(f.StopBitBtn->isEnabled(), row.stop);
        EXPECT_EQ(f.PauseBitBtn->text(), QString::fromUtf8(row.caption));
    }

    // With no current channel (the stream could not be created) the poll touches nothing.
    engine.nextHandle = 0;
    QTest::mouseClick(f.Buttons[1], Qt::LeftButton);
    engine.activity = BASS_ACTIVE_STOPPED;
    QSignalSpy ticks(f.PlayStateTimer, &QTimer::timeout);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks.size() >= 2; }));
    EXPECT_TRUE(f.PauseBitBtn->isEnabled());
    EXPECT_EQ(f.PauseBitBtn->text(), QStringLiteral("播放"));
}

// ---- the volume setting through the window ---------------------------------------------

// The real window with its settings steps, its program folder in a temporary folder.
class FolderForm : public TMainForm {
public:
    FolderForm(EngineCalls& engine, std::string folder)
        : TMainForm(engine), m_folder(std::move(folder))
    {
    }
    std::string programFolder() const override { return m_folder; }

protected:
    void openInfoBanner() override { }

private:
    std::string m_folder;
};

// The program folder is named with bytes that are not UTF-8 (as an archive unpacked from a
// Windows machine with a Chinese code page leaves it: "测试" in GBK), so every path the window
// builds must go to the system as the bytes it came from.
class VolumeSetting : public MainWindow {
protected:
    void SetUp() override
    {
        MainWindow::SetUp();
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    FolderForm& startFolderForm()
    {
        folderForm = std::make_unique<FolderForm>(engine, folder + '/');
        folderForm->doCreate();
        if (!folderForm->endingSession()) {
            folderForm->showCentred();
            EXPECT_TRUE(QTest::qWaitForWindowActive(folderForm.get()));
        }
        return *folderForm;
    }
    void TearDown() override
    {
        if (auto* app = qobject_cast<TApplication*>(qApp)) {
            app->setMainWindow(nullptr);
            app->setSessionSaveHandler({});
            app->setSessionEndHandler({});
        }
        folderForm.reset();
        MainWindow::TearDown();
    }
    [[nodiscard]] std::string iniPath() const { return folder + "/Config.ini"; }
    // The settings file's name as the window shows it in a message.
    [[nodiscard]] QString shownIniPath() const
    {
        return QFile::decodeName(QByteArray::fromStdString(iniPath()));
    }
    void writeIni(const std::string& bytes) { test::writeBytes(iniPath(), bytes); }
    [[nodiscard]] std::string readIni() const { return test::readBytes(iniPath()); }

    test::TempDir dir;
    const std::string folder = dir.file("\xB2\xE2\xCA\xD4");
    std::unique_ptr<FolderForm> folderForm;
};

TEST_F(VolumeSetting, RestoresTheStoredPositionAndChangesOnlyWhenItMoves)
{
    const struct {
        const char* file; // nullptr: no file
        int position;
    } rows[] = {
        // How the file's text becomes a number is the settings tests' table; these rows are
        // the window's: the slider clamps, and only a position that moves is a change.
        {nullptr, 100},
        {"[App]\nVolume=35\n", 35},
        {"[App]\nVolume=-5\n", 0},
        {"[App]\nVolume=250\n", 100},
        {"[App]\nVolume=$FFFFFFFF\n", 0},
        {"[App]\nVolume=0\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file ? row.file : "no file");
        std::filesystem::remove(iniPath());
        if (row.file)
            writeIni(row.file);
        engine.volumes.clear();
        FolderForm& f = startFolderForm();
        EXPECT_EQ(f.TrackBar1->position(), row.position);
        // The slider starts at 0: restoring 0 is no change and applies no volume.
        EXPECT_EQ(engine.volumes.size(), row.position == 0 ? 0u : 1u);
        folderForm.reset();
    }
}

TEST_F(VolumeSetting, ClosingSavesThePositionAndKeepsTheRestOfTheFile)
{
    FolderForm& f = startFolderForm();
    EXPECT_TRUE(f.close());
    EXPECT_EQ(readIni(), "[App]\nVolume=100\n");

    writeIni("; board settings\r\n[Window]\r\nLeft=3\r\n[APP]\r\nvolume = 7\r\n");
    FolderForm& g = startFolderForm();
    EXPECT_EQ(g.TrackBar1->position(), 7);
    g.TrackBar1->setPosition(42);
    EXPECT_TRUE(g.close());
    EXPECT_EQ(readIni(), "; board settings\r\n[Window]\r\nLeft=3\r\n[APP]\r\nvolume = 42\r\n");
}

TEST_F(VolumeSetting, AFileThatCannotBeWrittenKeepsTheWindowOpenWithTheMessage)
{
    // Root ignores permission bits, so the file is made unwritable another way.
    ASSERT_EQ(::mkdir(iniPath().c_str(), 0755), 0);
    FolderForm& f = startFolderForm();
    for (int attempt = 0; attempt < 2; ++attempt) {
        BoxCloser boxes;
        EXPECT_FALSE(f.close());
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, QStringLiteral("Unable to write to %1.").arg(shownIniPath()));
        EXPECT_EQ(boxes.seen[0].title, QStringLiteral("欢乐音匣"));
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(f.isVisible());
    }
    ASSERT_EQ(::rmdir(iniPath().c_str()), 0);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(readIni(), "[App]\nVolume=100\n");
}

TEST_F(VolumeSetting, TheSessionEndingSavesTheVolumeWithoutADialog)
{
    FolderForm& f = startFolderForm();
    f.TrackBar1->setPosition(17);
    f.endSession();
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(readIni(), "[App]\nVolume=17\n");

    // A failure is ignored: no box, and the session still ends.
    std::filesystem::remove(iniPath());
    ASSERT_EQ(::mkdir(iniPath().c_str(), 0755), 0);
    FolderForm& g = startFolderForm();
    BoxCloser boxes;
    g.endSession();
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_FALSE(g.isVisible());
}

TEST_F(VolumeSetting, EffectsAndTheSettingsFileAreFoundByTheFolderBytes)
{
    FolderForm& f = startFolderForm();
    QTest::mouseClick(f.Buttons[6], Qt::LeftButton);
    ASSERT_EQ(engine.created.size(), 1u);
    EXPECT_EQ(engine.created[0], folder + "/Sound/7.mp3");
    f.TrackBar1->setPosition(64);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(readIni(), "[App]\nVolume=64\n");
}

// A save request of the session manager (also the one a log-out brings, which another program
// may still cancel) saves the volume and the board goes on; the quit that ends the session
// saves again and ends it. Both arrive as Qt delivers them: commitDataRequest, then Quit.
TEST_F(VolumeSetting, ASessionSaveKeepsTheBoardGoingItsEndEndsIt)
{
    writeIni("[App]\nVolume=35\n");
    FolderForm& f = startFolderForm();
    auto* app = qobject_cast<TApplication*>(qApp);
    ASSERT_NE(app, nullptr);
    app->setMainWindow(&f);
    app->setSessionSaveHandler([&f] { f.saveForSession(); });
    app->setSessionEndHandler([&f] { f.endSession(); });
    BoxCloser boxes;

    f.TrackBar1->setPosition(60);
    app->commitSession(nullptr);
    EXPECT_EQ(readIni(), "[App]\nVolume=60\n");
    QTest::qWait(50);
    EXPECT_TRUE(f.isVisible());
    EXPECT_FALSE(f.endingSession());

    f.TrackBar1->setPosition(61);
    QCoreApplication::postEvent(app, new QEvent(QEvent::Quit));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.isVisible(); }));
    EXPECT_EQ(readIni(), "[App]\nVolume=61\n");
    EXPECT_TRUE(boxes.seen.empty());
}

// Told to end (a signal, the session's end) while "初始化错误" is still open, before the stored
// volume was ever shown: the settings file is left as it was and the window never opens.
TEST_F(VolumeSetting, EndingDuringAStartUpMessageLeavesTheSettingsUntouched)
{
    writeIni("[App]\nVolume=35\n");
    engine.initResult = FALSE;
    bool messageWasOpen = false;
    QTimer::singleShot(100, [&] {
        messageWasOpen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        folderForm->endSession();
    });
    FolderForm& f = startFolderForm();
    EXPECT_TRUE(messageWasOpen);
    EXPECT_TRUE(f.endingSession());
    EXPECT_FALSE(f.isVisible());
    EXPECT_EQ(f.TrackBar1->position(), 0);
    EXPECT_EQ(readIni(), "[App]\nVolume=35\n");

    // A save request then saves nothing either.
    f.saveForSession();
    EXPECT_EQ(readIni(), "[App]\nVolume=35\n");
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    clapdeck::test::Xvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    TApplication app(argc, argv);
    installFontSubstitutions();
    return RUN_ALL_TESTS();
}
