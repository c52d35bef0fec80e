// The web strip in a real Qt WebEngine on a private Xvfb, loading pages from a loopback server of
// the test. Chromium's host resolver sends the info server's host to that server, so every
// address stays exactly as the program builds it.

#include "browser_environment.h"
#include "child_process.h"
#include "desktop_watch.h"
#include "files.h"
#include "show_browser.h"
#include "show_browser_host.h"
#include "strip_client.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace clapdeck {
namespace {

std::string g_requestLog;
int g_serverPort = 0;
const QString unreachableHost = QStringLiteral("unreachable.clapdeck.invalid");

QString pageUrl(const QString& path)
{
    return QStringLiteral("http://") + infoServerHost() + path;
}

// The same page from the loopback address: a secure origin, which sees the interfaces a
// browser gives only to https pages.
QString securePageUrl(const QString& path)
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(g_serverPort).arg(path);
}

QList<QJsonObject> allRequests()
{
    QList<QJsonObject> result;
    QFile log(QString::fromStdString(g_requestLog));
    if (!log.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (!line.isEmpty())
            result << QJsonDocument::fromJson(line).object();
    }
    return result;
}

// Runs a script in the page and waits for its value.
QVariant evalJs(QWebEngineView* view, const QString& script)
{
    auto state = std::make_shared<std::pair<bool, QVariant>>();
    view->page()->runJavaScript(script, [state](const QVariant& value) {
        state->first = true;
        state->second = value;
    });
    if (!QTest::qWaitFor([&] { return state->first; }, 10000))
        ADD_FAILURE() << "no answer from the page to: " << script.toStdString();
    return state->second;
}

// Top-level widgets on screen besides the board: dialogs, message boxes, menus, new windows.
QStringList strayWindows(const QWidget* board)
{
    QStringList names;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != board && w->isVisible())
            names << QString::fromLatin1(w->metaObject()->className()) + u' ' + w->windowTitle();
    }
    return names;
}

// The board's layout around the strip: a 747x470 window with one button and the strip.
struct Board {
    QWidget window;
    QPushButton* button = nullptr;
    TShowBrowser* strip = nullptr;
    QList<QUrl> opened;

    Board()
    {
        window.setFixedSize(747, 470);
        button = new QPushButton(QStringLiteral("Button"), &window);
        button->setGeometry(16, 100, 120, 30);
        strip = new TShowBrowser(&window);
        strip->setGeometry(16, 8, 715, 53);
        strip->setUrlOpener([this](const QUrl& url) { opened << url; });
    }

    bool show()
    {
        window.show();
        return activate(&window);
    }

    // Without a window manager an activation request can be lost while the window is being
    // mapped; ask again until the window is active.
    static bool activate(QWidget* w)
    {
        if (!QTest::qWaitForWindowExposed(w))
            return false;
        return QTest::qWaitFor(
            [w] {
                if (!w->isActiveWindow())
                    w->activateWindow();
                return w->isActiveWindow();
            },
            10000);
    }

    // Loads path from the test server and returns loadFinished's verdict.
    bool load(const QString& path) { return loadAddress(pageUrl(path)); }
    bool loadAddress(const QString& address)
    {
        QSignalSpy finished(strip, &TShowBrowser::loadFinished);
        strip->Navigate(address);
        if (!finished.wait(20000))
            return false;
        return finished.last().at(0).toBool();
    }

    // Moves the keyboard focus into the page and waits until the document has it.
    bool focusPage()
    {
        strip->setFocus();
        return QTest::qWaitFor(
            [&] { return evalJs(strip->view(), QStringLiteral("document.hasFocus()")).toBool(); },
            10000);
    }

    QPoint stripPoint(int x, int y) const { return strip->mapTo(&window, QPoint(x, y)); }
};

class ShowBrowserTest : public ::testing::Test {
protected:
    void SetUp() override { m_seen = allRequests().size(); }

    // Requests the server received since the test began.
    QList<QJsonObject> requests() const { return allRequests().mid(m_seen); }
    QList<QJsonObject> requestsFor(const QString& path) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& r : requests()) {
            if (r.value(u"path").toString() == path)
                found << r;
        }
        return found;
    }

private:
    qsizetype m_seen = 0;
};

const QString infoPath = QStringLiteral("/clapdeck/showinfo.php");

TEST_F(ShowBrowserTest, InfoPageIsOneGetWithReleaseAndNewGuidPerStart)
{
    const QRegularExpression query(QStringLiteral(
        "^ver=20141107&guid=([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));

    // Two starts: the navigation happens before the window is shown, as at creation.
    Board first;
    QSignalSpy firstLoaded(first.strip, &TShowBrowser::loadFinished);
    first.strip->openInfoBanner();
    ASSERT_TRUE(first.show());
    const WId firstWindow = first.window.winId();
    Board second;
    QSignalSpy secondLoaded(second.strip, &TShowBrowser::loadFinished);
    second.strip->openInfoBanner();
    ASSERT_TRUE(second.show());
    ASSERT_TRUE(firstLoaded.count() > 0 || firstLoaded.wait(20000));
    ASSERT_TRUE(secondLoaded.count() > 0 || secondLoaded.wait(20000));
    EXPECT_TRUE(firstLoaded.first().at(0).toBool());
    EXPECT_EQ(first.strip->view()->title(), QStringLiteral("info page"));
    // The browser arrived in the shown window without the window being made anew.
    EXPECT_EQ(first.window.winId(), firstWindow);

    // A later page load; anything the info page still fetched by then would show up before it.
    ASSERT_TRUE(first.load(QStringLiteral("/keys.html")));

    const QList<QJsonObject> info = requestsFor(infoPath);
    ASSERT_EQ(info.size(), 2);
    QStringList guids;
    for (const QJsonObject& r : info) {
        EXPECT_EQ(r.value(u"method").toString(), QStringLiteral("GET"));
        EXPECT_EQ(r.value(u"host").toString(), infoServerHost());
        EXPECT_TRUE(r.value(u"content_length").isNull());
        EXPECT_TRUE(r.value(u"transfer_encoding").isNull());
        EXPECT_EQ(r.value(u"body").toInt(), 0);
        const auto match = query.match(r.value(u"query").toString());
        EXPECT_TRUE(match.hasMatch()) << r.value(u"query").toString().toStdString();
        guids << match.captured(1);
    }
    EXPECT_NE(guids[0], guids[1]);

    QStringList others;
    for (const QJsonObject& r : requests()) {
        const QString path = r.value(u"path").toString();
        if (path != infoPath && path != u"/keys.html")
            others << path;
    }
    EXPECT_TRUE(others.isEmpty()) << others.join(u' ').toStdString();
}

TEST_F(ShowBrowserTest, WithoutGuidTheAddressEndsInAnEmptyGuid)
{
    Board board;
    QSignalSpy loaded(board.strip, &TShowBrowser::loadFinished);
    board.strip->openInfoBanner([] { return std::optional<Guid>(); });
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(20000));
    const QList<QJsonObject> info = requestsFor(infoPath);
    ASSERT_EQ(info.size(), 1);
    EXPECT_EQ(info[0].value(u"query").toString(), QStringLiteral("ver=20141107&guid="));
}

TEST_F(ShowBrowserTest, CtrlNIsSwallowedOtherKeysReachThePage)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/keys.html")));
    ASSERT_TRUE(board.focusPage());

    // Through the window, as the platform delivers keys: shortcut override, then press.
    QWindow* window = board.window.windowHandle();
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(window, Qt::Key_M, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_N);
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier | Qt::AltModifier);
    QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier | Qt::KeypadModifier);
    QTest::keyClick(window, Qt::Key_Z); // the last one: everything before it has arrived with it

    QStringList keys;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            keys = evalJs(board.strip->view(), QStringLiteral("window.keys")).toStringList();
            return keys.endsWith(QStringLiteral("Z"));
        },
        10000));
    EXPECT_EQ(keys,
        QStringList({QStringLiteral("Ctrl+Shift+N"), QStringLiteral("Ctrl+M"), QStringLiteral("N"),
            QStringLiteral("Ctrl+Alt+N"), QStringLiteral("Z")}))
        << keys.join(u',').toStdString();
    EXPECT_TRUE(strayWindows(&board.window).isEmpty());
}

TEST_F(ShowBrowserTest, OversizedPageShowsNoScrollBars)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/big.html")));
    const QVariantList m = evalJs(board.strip->view(),
        QStringLiteral("(() => { const d = document.documentElement;"
                       " return [innerWidth, innerHeight, d.clientWidth, d.clientHeight,"
                       " d.scrollWidth, d.scrollHeight]; })()"))
                               .toList();
    ASSERT_EQ(m.size(), 6);
    EXPECT_EQ(m[0].toInt(), 715);
    EXPECT_EQ(m[1].toInt(), 53);
    // A scroll bar would take its width from the client area.
    EXPECT_EQ(m[2].toInt(), m[0].toInt());
    EXPECT_EQ(m[3].toInt(), m[1].toInt());
    EXPECT_GT(m[4].toInt(), 715);
    EXPECT_GT(m[5].toInt(), 53);
}

TEST_F(ShowBrowserTest, ScriptErrorIsQuietAndLaterScriptsRun)
{
    static QStringList jsMessages;
    jsMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext& context, const QString& message) {
            if (context.category && QByteArray(context.category) == "js")
                jsMessages << message;
        });
    Board board;
    ASSERT_TRUE(board.show());
    const bool loaded = board.load(QStringLiteral("/script-error.html"));
    const QVariantList ran = evalJs(board.strip->view(),
        QStringLiteral("[!!window.beforeError, !!window.notReached, !!window.afterError]"))
                                 .toList();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(loaded);
    EXPECT_EQ(ran, QVariantList({true, false, true}));
    EXPECT_TRUE(jsMessages.isEmpty()) << jsMessages.join(u'\n').toStdString();
    EXPECT_TRUE(strayWindows(&board.window).isEmpty());
}

TEST_F(ShowBrowserTest, NewWindowsGoToTheSystemBrowserOnlyForWebAddresses)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/links.html")));
    const QUrl links = board.strip->view()->url();

    // Clicks through the window, as the platform delivers them: first the target with other
    // schemes and an empty address, then the target=_blank link, then window.open to https.
    // A loaded page can still drop the pointer's events for a moment (all three clicks were
    // lost now and then with every core busy): move over it until it sees the pointer.
    QWindow* window = board.window.windowHandle();
    int step = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QTest::mouseMove(window, board.stripPoint(590 + (++step % 2) * 10, 26));
            return evalJs(board.strip->view(), QStringLiteral("!!window.pointerSeen")).toBool();
        },
        10000));
    QTest::mouseClick(window, Qt::LeftButton, {}, board.stripPoint(595, 26));
    QTest::mouseClick(window, Qt::LeftButton, {}, board.stripPoint(119, 26));
    QTest::mouseClick(window, Qt::LeftButton, {}, board.stripPoint(357, 26));
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.opened.size() >= 2; }, 10000))
        << QUrl::toStringList(board.opened).join(u' ').toStdString();

    EXPECT_EQ(board.opened,
        QList<QUrl>({QUrl(QStringLiteral("http://elsewhere.clapdeck.invalid/blank")),
            QUrl(QStringLiteral("https://elsewhere.clapdeck.invalid/open"))}));
    EXPECT_EQ(board.strip->view()->url(), links);
    EXPECT_TRUE(strayWindows(&board.window).isEmpty());
}

TEST_F(ShowBrowserTest, DownloadsAreRefused)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/keys.html")));
    const QUrl before = board.strip->view()->url();

    QList<QWebEngineDownloadRequest::DownloadState> states;
    QObject::connect(board.strip->view()->page()->profile(), &QWebEngineProfile::downloadRequested,
        board.strip, [&](QWebEngineDownloadRequest* d) { states << d->state(); });
    QSignalSpy finished(board.strip, &TShowBrowser::loadFinished);
    board.strip->Navigate(pageUrl(QStringLiteral("/download")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !states.isEmpty(); }, 10000));
    EXPECT_EQ(states, QList({QWebEngineDownloadRequest::DownloadCancelled}));
    ASSERT_TRUE(finished.count() > 0 || finished.wait(10000));
    EXPECT_EQ(board.strip->view()->url(), before);
    EXPECT_EQ(board.strip->view()->title(), QStringLiteral("keys"));
    EXPECT_TRUE(strayWindows(&board.window).isEmpty());
}

TEST_F(ShowBrowserTest, FailedLoadShowsNeutralStripHttpErrorShowsServerPage)
{
    Board board;
    ASSERT_TRUE(board.show());

    EXPECT_THROW(
        board.strip->Navigate(QStringLiteral("http://no such host/")), std::invalid_argument);

    // An error status: the server's own page.
    EXPECT_FALSE(board.load(QStringLiteral("/missing.html")));
    EXPECT_EQ(board.strip->view()->title(), QStringLiteral("server says not found"));

    // Nobody listening: a blank strip in the button colour replaces the page that was there.
    const QColor face = board.strip->palette().color(QPalette::Button);
    const QString expected
        = QStringLiteral("rgb(%1, %2, %3)").arg(face.red()).arg(face.green()).arg(face.blue());
    board.strip->Navigate(QStringLiteral("http://") + unreachableHost + infoPath);
    QString shown;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            shown = evalJs(board.strip->view(),
                QStringLiteral("document.body ? getComputedStyle(document.body).backgroundColor "
                               "+ '|' + document.body.innerText + '|' + document.title : ''"))
                        .toString();
            return shown == expected + QStringLiteral("||");
        },
        15000))
        << shown.toStdString();
    EXPECT_TRUE(strayWindows(&board.window).isEmpty());

    // The strip still loads pages afterwards.
    EXPECT_TRUE(board.load(QStringLiteral("/keys.html")));
}

TEST_F(ShowBrowserTest, WheelFromOutsideTakesFocusAndActivationGivesItBack)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/big.html")));
    ASSERT_TRUE(evalJs(board.strip->view(),
        QStringLiteral("window.wheels = 0; addEventListener('wheel', () => ++window.wheels); 1"))
                    .isValid());
    board.button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.button->hasFocus(); }));
    QWidget* render = board.strip->view()->focusProxy();
    ASSERT_NE(render, nullptr);

    const auto turn = [&] {
        const QPointF at(100, 20);
        QWheelEvent wheel(at, render->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(render, &wheel);
    };
    // The first turn only moves the focus into the page; the next one reaches it.
    turn();
    EXPECT_TRUE(board.strip->hasFocus());
    EXPECT_FALSE(board.button->hasFocus());
    turn();
    int wheels = 0;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return (wheels = evalJs(board.strip->view(), QStringLiteral("window.wheels")).toInt());
        },
        10000));
    EXPECT_EQ(wheels, 1);

    // Away to another window and back: the page has the focus again.
    QWidget other;
    other.setGeometry(800, 100, 200, 100);
    other.show();
    ASSERT_TRUE(Board::activate(&other));
    EXPECT_FALSE(board.strip->hasFocus());
    ASSERT_TRUE(Board::activate(&board.window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return board.strip->hasFocus(); }));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return evalJs(board.strip->view(), QStringLiteral("document.hasFocus()")).toBool(); },
        10000));
}

// Clicks in the page itself on links of other schemes, and on new-window links: only the mail
// address and the web address reach the desktop, through the strip's opener, and Qt hands
// nothing to the desktop by itself.
TEST_F(ShowBrowserTest, OnlyWebAndMailAddressesLeaveTheStrip)
{
    DesktopWatch desktop({QStringLiteral("evilscheme-click"), QStringLiteral("file"),
        QStringLiteral("javascript"), QStringLiteral("mailto"), QStringLiteral("http")});
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/schemes.html")));
    const QUrl schemes = board.strip->view()->url();

    QWindow* window = board.window.windowHandle();
    int step = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QTest::mouseMove(window, board.stripPoint(60 + (++step % 2) * 10, 26));
            return evalJs(board.strip->view(), QStringLiteral("!!window.pointerSeen")).toBool();
        },
        10000));
    // evil, file, js (a new window of javascript:), evil in a new window, mail, web. The mail
    // link takes the way of every scheme the browser does not know, and the web link that of
    // new windows, each after the clicks before it: once both have arrived, every earlier
    // click has been decided.
    const QUrl mail(QStringLiteral("mailto:host@elsewhere.clapdeck.invalid?subject=hi"));
    const QUrl web(QStringLiteral("http://elsewhere.clapdeck.invalid/last"));
    for (const int x : {59, 178, 297, 416, 535, 654})
        QTest::mouseClick(window, Qt::LeftButton, {}, board.stripPoint(x, 26));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return board.opened.contains(web) && board.opened.contains(mail); }, 10000))
        << "opener: " << QUrl::toStringList(board.opened).join(u' ').toStdString()
        << "; desktop: " << QUrl::toStringList(desktop.opened).join(u' ').toStdString();

    EXPECT_EQ(evalJs(board.strip->view(), QStringLiteral("window.clicks.join(' ')")).toString(),
        QStringLiteral("evil file js evilnew mail web"));
    EXPECT_EQ(board.opened.size(), 2) << QUrl::toStringList(board.opened).join(u' ').toStdString();
    EXPECT_TRUE(desktop.opened.isEmpty())
        << QUrl::toStringList(desktop.opened).join(u' ').toStdString();
    EXPECT_EQ(board.strip->view()->url(), schemes);
    EXPECT_TRUE(strayWindows(&board.window).isEmpty());
}

// The page's images, video and background sound load and its scripts run, with the
// browser's switches and settings in place.
TEST_F(ShowBrowserTest, PageLoadsItsImagesVideoAndSoundAndRunsItsScripts)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/media.html")));
    const QString probe = QStringLiteral(
        "[image.complete ? image.naturalWidth + 'x' + image.naturalHeight : 'loading',"
        " video.readyState >= 2 ? video.videoWidth + 'x' + video.videoHeight : 'loading',"
        " sound.readyState >= 1 ? sound.duration.toFixed(1) + ' s' : 'loading',"
        " String(!!window.ranAtLoad), String(!!window.ranLater)].join(' | ')");
    const QString expected = QStringLiteral("4x3 | 32x32 | 0.5 s | true | true");
    QString seen;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return (seen = evalJs(board.strip->view(), probe).toString()) == expected; }, 15000))
        << seen.toStdString();
}

// A page of a secure origin (which sees the interfaces a browser gives https pages) finds
// none of those the strip turns off: no WebAssembly (V8 without its JIT has none), no WebGL,
// WebHID, Web Serial, WebUSB, Web Bluetooth or WebGPU, no ICE candidate for a WebRTC
// connection, no service worker.
TEST_F(ShowBrowserTest, InterfacesThePageNeverNeedsAreOff)
{
    Board board;
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.loadAddress(securePageUrl(QStringLiteral("/keys.html"))));
    ASSERT_TRUE(evalJs(board.strip->view(), QStringLiteral("window.isSecureContext")).toBool());
    ASSERT_TRUE(evalJs(board.strip->view(), QStringLiteral(R"(
        window.doors = {};
        doors.wasm = typeof WebAssembly;
        doors.webgl = String(!!document.createElement('canvas').getContext('webgl'));
        doors.hid = typeof navigator.hid;
        doors.serial = typeof navigator.serial;
        doors.usb = typeof navigator.usb;
        doors.bluetooth = typeof navigator.bluetooth;
        doors.gpu = typeof navigator.gpu;
        const connection = new RTCPeerConnection({iceServers: []});
        connection.createDataChannel('x');
        const candidates = [];
        connection.onicecandidate = (e) => {
          if (e.candidate) candidates.push(e.candidate.candidate);
          else doors.candidates = String(candidates.length);
        };
        connection.createOffer().then((offer) => connection.setLocalDescription(offer));
        navigator.serviceWorker.register('/worker.js')
          .then(() => { doors.worker = 'registered'; }, () => { doors.worker = 'refused'; });
        1)"))
                    .isValid());
    const QString probe = QStringLiteral(
        "doors.candidates && doors.worker ?"
        " Object.keys(doors).sort().map((k) => k + '=' + doors[k]).join(' ') : ''");
    QString seen;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !(seen = evalJs(board.strip->view(), probe).toString()).isEmpty(); }, 15000));
    EXPECT_EQ(seen.toStdString(),
        "bluetooth=undefined candidates=0 gpu=undefined hid=undefined serial=undefined "
        "usb=undefined wasm=undefined webgl=false worker=refused");
}

// ---- the strip in a process of its own ------------------------------------------------------

// The board's layout with the strip whose browser runs in a process of its own (this test
// program, started again with the strip's option).
struct HostBoard {
    QWidget window;
    QPushButton* button = nullptr;
    TShowBrowserHost* strip = nullptr;
    QList<QUrl> opened;

    HostBoard()
    {
        window.setFixedSize(747, 470);
        button = new QPushButton(QStringLiteral("Button"), &window);
        button->setGeometry(16, 100, 120, 30);
        strip = new TShowBrowserHost(
            StripProcess::spawn(QFile::encodeName(QCoreApplication::applicationFilePath()), {}),
            &window);
        strip->setGeometry(16, 8, 715, 53);
        strip->setUrlOpener([this](const QUrl& url) { opened << url; });
    }

    bool show()
    {
        window.show();
        return Board::activate(&window);
    }

    // The strip as it is on the screen: the host's window with the strip's window inside it.
    QImage onScreen() const
    {
        return window.screen()
            ->grabWindow(strip->winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    }
};

bool allOf(const QImage& image, QColor colour)
{
    const QRgb wanted = colour.rgb() | 0xFF000000u;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] | 0xFF000000u) != wanted)
                return false;
        }
    }
    return true;
}

TEST_F(ShowBrowserTest, HostedStripLoadsOnceInItsOwnProcessAndNeverShowsAnEmptyBrowser)
{
    HostBoard board;
    ASSERT_GT(board.strip->browserProcess(), 0);
    EXPECT_NE(board.strip->browserProcess(), getpid());
    QSignalSpy loaded(board.strip, &TShowBrowserHost::loadFinished);
    board.strip->openInfoBanner(); // before the window shows, as at creation
    ASSERT_TRUE(board.show());

    // Until the page is drawn the strip is the plain one; then it is the page. Anything else on
    // the screen meanwhile (white, black, a half-drawn page) is a flash.
    const QColor face = board.strip->palette().color(QPalette::Button);
    QList<QImage> seen;
    QElapsedTimer sinceLoaded;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            seen << board.onScreen();
            if (!loaded.isEmpty() && !sinceLoaded.isValid())
                sinceLoaded.start();
            return sinceLoaded.isValid() && sinceLoaded.elapsed() > 1500;
        },
        30000));
    EXPECT_TRUE(loaded.first().at(0).toBool());
    const QImage page = board.onScreen();
    ASSERT_FALSE(allOf(page, face)) << "the page never showed";
    int neutral = 0;
    for (qsizetype i = 0; i < seen.size(); ++i) {
        if (allOf(seen[i], face))
            ++neutral;
        else
            EXPECT_EQ(seen[i], page) << "sample " << i << " of " << seen.size();
    }
    EXPECT_GT(neutral, 0);

    const QList<QJsonObject> info = requestsFor(infoPath);
    ASSERT_EQ(info.size(), 1);
    EXPECT_TRUE(info[0].value(u"query").toString().startsWith(u"ver=20141107&guid="));
}

TEST_F(ShowBrowserTest, HostedStripTakesTheFocusByTabHandsKeysToThePageAndGivesTheFocusBack)
{
    HostBoard board;
    QSignalSpy loaded(board.strip, &TShowBrowserHost::loadFinished);
    board.strip->Navigate(pageUrl(QStringLiteral("/links.html")));
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(30000));
    board.button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.button->hasFocus(); }));

    // Tab into the strip: its first link has the focus, and Enter (a key the board receives)
    // opens it, which goes to the board's opener.
    QWindow* window = board.window.windowHandle();
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_TRUE(board.strip->hasFocus());
    // The page moves its focus to the link a moment after it gets the focus: Enter until then.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(window, Qt::Key_Return);
        if (QTest::qWaitFor([&] { return !board.opened.isEmpty(); }, 300))
            break;
    }
    EXPECT_EQ(
        board.opened.value(0), QUrl(QStringLiteral("http://elsewhere.clapdeck.invalid/blank")));

    // Tab past the page's only link: the focus goes on through the board's chain.
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_TRUE(QTest::qWaitFor([&] { return board.button->hasFocus(); }, 10000));
}

TEST_F(ShowBrowserTest, HostedStripStaysPlainWhenItsProcessDiesAndEndsItsProcessWithIt)
{
    pid_t browser = 0;
    {
        HostBoard board;
        browser = board.strip->browserProcess();
        ASSERT_TRUE(board.show());
        QSignalSpy ended(board.strip, &TShowBrowserHost::browserEnded);
        ::kill(browser, SIGKILL);
        ASSERT_TRUE(ended.wait(10000));
        EXPECT_LE(board.strip->browserProcess(), 0);
        // The strip is plain and the board goes on.
        board.strip->openInfoBanner();
        QTest::qWait(100);
        EXPECT_TRUE(allOf(board.onScreen(), board.strip->palette().color(QPalette::Button)));
    }
    {
        HostBoard board;
        browser = board.strip->browserProcess();
        board.strip->openInfoBanner();
        ASSERT_TRUE(board.show());
    }
    // Gone and reaped with the strip.
    errno = 0;
    EXPECT_EQ(::kill(browser, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A stand-in for the strip's process: a shell script with the strip's end of the socket on
// descriptor 3.
StripProcess standInStrip(const char* script)
{
    return StripProcess::spawn("/bin/sh", {"-c", script});
}

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

TEST_F(ShowBrowserTest, HostedStripDropsAProcessThatNeverEndsItsLine)
{
    const long before = residentKiB();
    QWidget window;
    auto* strip = new TShowBrowserHost(standInStrip("exec tr -d '\\n' </dev/zero >&3"), &window);
    const pid_t flooder = strip->browserProcess();
    ASSERT_GT(flooder, 0);
    QSignalSpy ended(strip, &TShowBrowserHost::browserEnded);
    ASSERT_TRUE(ended.count() > 0 || ended.wait(10000));
    EXPECT_LE(strip->browserProcess(), 0);
    errno = 0;
    EXPECT_EQ(::kill(flooder, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_LT(residentKiB() - before, 64 * 1024);
}

TEST_F(ShowBrowserTest, EndingAStripThatHangsTakesAShortWaitThenKillsIt)
{
    StripProcess process = standInStrip("exec sleep 600");
    const pid_t pid = process.pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGSTOP);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        process.stop();
        done = true;
    });
    const bool inTime = QTest::qWaitFor([&] { return done.load(); }, 10000);
    if (!inTime)
        ::kill(pid, SIGKILL); // lets a stop() that waits for ever return
    stopper.join();
    EXPECT_TRUE(inTime);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The hooks an embedded strip hands the focus to its host with.
TEST_F(ShowBrowserTest, FocusHooksSeeAWheelFromOutsideAndTabPastThePage)
{
    Board board;
    int wanted = 0;
    QList<bool> left;
    board.strip->setFocusHooks([&] { ++wanted; },
        [&](bool next) {
            left << next;
            return true;
        });
    ASSERT_TRUE(board.show());
    ASSERT_TRUE(board.load(QStringLiteral("/links.html")));
    board.button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.button->hasFocus(); }));

    QWidget* render = board.strip->view()->focusProxy();
    ASSERT_NE(render, nullptr);
    QWheelEvent wheel(QPointF(100, 20), render->mapToGlobal(QPointF(100, 20)), QPoint(),
        QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(render, &wheel);
    EXPECT_EQ(wanted, 1);
    ASSERT_TRUE(board.strip->hasFocus());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return evalJs(board.strip->view(), QStringLiteral("document.hasFocus()")).toBool(); },
        10000));

    // The page's only link, then past it: the hook takes the focus, not the window's chain.
    QWindow* window = board.window.windowHandle();
    QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return evalJs(board.strip->view(), QStringLiteral("document.activeElement.id"))
                == QStringLiteral("blank");
        },
        10000));
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !left.isEmpty(); }, 10000));
    EXPECT_EQ(left, QList<bool>({true}));
    EXPECT_FALSE(board.button->hasFocus());
}

} // namespace
} // namespace clapdeck

int main(int argc, char** argv)
{
    // Started again by the hosted strip's tests: the strip's process.
    if (const int status = clapdeck::runStripIfAsked(argc, argv); status >= 0)
        return status;
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();

    using namespace clapdeck::test;
    const TempDir dir;
    clapdeck::g_requestLog = dir.file("requests.log");

    Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    InfoServer server;
    if (!server.start(
            CLAPDECK_SOURCE_DIR "/tests/support/info_server.py", clapdeck::g_requestLog)) {
        std::fprintf(stderr, "the test server did not start\n");
        return 1;
    }
    clapdeck::g_serverPort = server.port();
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QTWEBENGINE_CHROMIUM_FLAGS",
        chromiumFlags(clapdeck::infoServerHost().toStdString(), server.port(),
            clapdeck::unreachableHost.toStdString())
            .c_str(),
        1);
    // Chromium refuses to run as root inside its sandbox; only this test process turns it off.
    if (geteuid() == 0)
        setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // The browser's switches, after the test's own, as the board and the strip's process set
    // them.
    clapdeck::prepareBrowserEnvironment();

    int result;
    {
        // As the board: the hosted strip's native window is its window's only native child.
        QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
