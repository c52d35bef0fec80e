#include "show_browser.h"

#include "desktop_opener.h"
#include "strip_channel.h"

#include <QChildEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPainter>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <stdexcept>

namespace clapdeck {

using channel::neutralColour;

namespace {

// The strip's page: its console messages (script errors among them) go nowhere, and it shows
// only web pages (and the strip's own neutral page). A mail link clicked in it goes to the
// desktop through leave; every other address of another scheme (file:, javascript: as a
// navigation, a scheme some program registered for itself) is dropped here, before Qt WebEngine
// would hand it to the desktop itself.
class StripPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

    std::function<void(const QUrl&)> leave;

protected:
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override
    {
    }

    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override
    {
        const QString scheme = url.scheme();
        if (scheme == u"http" || scheme == u"https" || scheme == u"data" || scheme == u"about")
            return true;
        if (type == NavigationTypeLinkClicked && mayLeaveForDesktop(url) && leave)
            leave(url);
        return false;
    }
};

// The browser widget. Tab past the page's last link (or Shift+Tab past its first) moves the
// focus on through the window's chain, unless leave takes it elsewhere.
class StripView : public QWebEngineView {
public:
    using QWebEngineView::QWebEngineView;

    std::function<bool(bool)> leave;

protected:
    bool focusNextPrevChild(bool next) override
    {
        if (leave && leave(next))
            return true;
        return QWebEngineView::focusNextPrevChild(next);
    }
};

// A service worker outlives the page that registers it and stands between the page and the
// network; the strip's page needs none. Their scripts are refused, so none is ever installed.
class NoServiceWorkers : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeServiceWorker)
            info.block(true);
    }
};

bool isSwallowedShortcut(const QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    const Qt::KeyboardModifiers held
        = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    return key->key() == Qt::Key_N && held == Qt::ControlModifier;
}

// What a page in the strip may do, and how it is shown.
void applyStripSettings(QWebEngineSettings* settings)
{
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadImages, true);
    // With the browser's switches (browser_environment.h): no WebGL, no 2D canvas on the GPU.
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::Accelerated2dCanvasEnabled, false);
    // A page's sound must never reach the show by itself: it plays only after a click or key in
    // the page (Chromium's own rule).
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    // Qt WebEngine hands a link of a scheme the browser does not know to the desktop after a
    // click, asking acceptNavigationRequest first: StripPage decides.
    settings->setUnknownUrlSchemePolicy(
        QWebEngineSettings::AllowUnknownUrlSchemesFromUserInteraction);
}

void refuseDownload(QWebEngineDownloadRequest* download)
{
    download->cancel();
}

// Latest moment the browser is created after the strip was first shown, should no paint come.
constexpr int kLatestCreationMs = 1000;
// Latest moment the plain strip uncovers a loaded page, should the browser draw no frame.
constexpr int kLatestUncoverMs = 2000;
// How often the strip asks a loaded page whether it has been drawn; about a frame.
constexpr int kPaintPollMs = 16;
constexpr int kFrameMs = 16;

} // namespace

// ---- TShowBrowser ---------------------------------------------------------------------------

TShowBrowser::TShowBrowser(QWidget* parent) : TInfoStrip(parent), m_openUrl(&openOnDesktop)
{
    setFocusPolicy(Qt::StrongFocus);
    // The browser's page is drawn by a Qt Quick widget, which on OpenGL needs the window to have
    // an OpenGL surface. Arriving in a window already on the screen, it would make Qt re-create
    // that window (a flicker, and the window loses its activation). A hidden Qt Quick widget
    // gives the window the surface the browser will need from the start; on a platform without
    // OpenGL, or with Qt Quick's software renderer, it asks for nothing, like the browser itself.
    auto* surfaceHint = new QQuickWidget(this);
    surfaceHint->setFocusPolicy(Qt::NoFocus);
    surfaceHint->hide();
    watchWindow();
}

TShowBrowser::~TShowBrowser()
{
    // The view and its page must go before the profile they were made with.
    delete m_view;
    delete m_page;
}

void TShowBrowser::createBrowser()
{
    if (m_view)
        return;

    startupMark("browser: creating");
    createProfile();
    startupMark("browser: engine started");
    createPage();
    createView();
    createCover();
    if (!m_pendingUrl.isEmpty())
        m_view->load(std::exchange(m_pendingUrl, QUrl()));
    startupMark("browser: created");
}

void TShowBrowser::createProfile()
{
    // A profile without a storage name is off the record: no cookies, cache or history on disk.
    // Creating the first one starts Chromium.
    m_profile = new QWebEngineProfile(this);
    connect(m_profile, &QWebEngineProfile::downloadRequested, this, &refuseDownload);
    m_profile->setUrlRequestInterceptor(new NoServiceWorkers(m_profile));
}

void TShowBrowser::createPage()
{
    auto* page = new StripPage(m_profile, this);
    page->leave = [this](const QUrl& url) {
        if (m_openUrl)
            m_openUrl(url);
    };
    m_page = page;
    applyStripSettings(m_page->settings());
    connect(m_page, &QWebEnginePage::loadingChanged, this, &TShowBrowser::onLoadingChanged);
    connect(m_page, &QWebEnginePage::newWindowRequested, this, &TShowBrowser::onNewWindowRequested);
    connect(m_page, &QWebEnginePage::loadFinished, this, &TShowBrowser::onLoadFinished);
}

void TShowBrowser::createView()
{
    auto* view = new StripView(this);
    view->leave = [this](bool next) { return m_leaveFocus && m_leaveFocus(next); };
    m_view = view;
    // The render child appears later; the view's ChildAdded events lead to it.
    m_view->installEventFilter(this);
    for (QObject* child : m_view->children()) {
        if (child->isWidgetType())
            child->installEventFilter(this);
    }
    m_view->setPage(m_page);
    m_view->setContextMenuPolicy(Qt::DefaultContextMenu);
    m_view->setGeometry(rect());
    setFocusProxy(m_view);
    m_view->show();
}

void TShowBrowser::createCover()
{
    // Until its first page is drawn, the browser shows an empty white area: the plain strip stays
    // on top of it until then. It takes neither the focus nor the mouse.
    m_cover = new TInfoStrip(this);
    m_cover->setFocusPolicy(Qt::NoFocus);
    m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_cover->setGeometry(rect());
    m_cover->show();
    m_cover->raise();
}

bool TShowBrowser::isCovered() const
{
    return !m_cover || m_cover->isVisibleTo(this);
}

void TShowBrowser::Navigate(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.isRelative())
        throw std::invalid_argument(QStringLiteral("Invalid address: %1").arg(url).toStdString());
    if (m_view)
        m_view->load(address);
    else
        m_pendingUrl = address;
}

void TShowBrowser::openInfoBanner()
{
    openInfoBanner(newRandomGuid);
}

void TShowBrowser::openInfoBanner(const GuidSource& source)
{
    Navigate(infoBannerAddress(source));
}

void TShowBrowser::setUrlOpener(UrlOpener opener)
{
    m_openUrl = std::move(opener);
}

void TShowBrowser::setFocusHooks(
    std::function<void()> wantFocus, std::function<bool(bool next)> leaveFocus)
{
    m_wantFocus = std::move(wantFocus);
    m_leaveFocus = std::move(leaveFocus);
}

bool TShowBrowser::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        watchWindow();
        break;
    case QEvent::Show:
        watchWindow();
        if (!m_view)
            QTimer::singleShot(kLatestCreationMs, this, &TShowBrowser::createBrowser);
        break;
    default:
        break;
    }
    return TInfoStrip::event(event);
}

void TShowBrowser::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), palette().color(QPalette::Button));
    // The window is on the screen now: start the browser once this paint is done.
    if (!m_view && !m_creationQueued && isVisible()) {
        m_creationQueued = true;
        QMetaObject::invokeMethod(this, &TShowBrowser::createBrowser, Qt::QueuedConnection);
    }
}

void TShowBrowser::resizeEvent(QResizeEvent*)
{
    if (m_view)
        m_view->setGeometry(rect());
    if (m_cover)
        m_cover->setGeometry(rect());
}

bool TShowBrowser::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        if (event->type() == QEvent::WindowActivate) {
            QWidget* last = m_window->focusWidget();
            if (last && (last == this || isAncestorOf(last)) && !last->hasFocus())
                setFocus(Qt::ActiveWindowFocusReason);
        }
        return false;
    }
    if (watched == m_view) {
        if (event->type() == QEvent::ChildAdded) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType())
                child->installEventFilter(this);
        }
        return false;
    }

    // The view's children: the render widget that takes the page's input.
    if (isSwallowedShortcut(event))
        return true;
    if (event->type() == QEvent::Wheel && !focusIsInside()) {
        setFocus(Qt::MouseFocusReason);
        if (m_wantFocus)
            m_wantFocus();
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress && m_wantFocus && !focusIsInside())
        m_wantFocus();
    return false;
}

void TShowBrowser::watchWindow()
{
    QWidget* top = window();
    if (top == this)
        top = nullptr;
    if (top == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = top;
    if (m_window)
        m_window->installEventFilter(this);
}

bool TShowBrowser::focusIsInside() const
{
    const QWidget* focused = window()->focusWidget();
    return focused && (focused == this || isAncestorOf(focused)) && focused->hasFocus();
}

void TShowBrowser::onLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
        qCInfo(lcBanner).noquote() << "loaded" << info.url().toDisplayString();
        uncoverWhenPainted();
    }
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
        return;
    qCWarning(lcBanner).noquote() << "could not load" << info.url().toDisplayString() << "("
                                  << info.errorString() << ", code" << info.errorCode() << ")";
    // An HTTP error status comes with the server's own page: show it.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
        uncoverWhenPainted();
        return;
    }
    // A navigation cut short (by a new one, or one that turned into a refused download) keeps
    // the page that is there.
    if (info.errorDomain() == QWebEngineLoadingInfo::InternalErrorDomain && info.errorCode() == -3)
        return;
    if (info.url() == QUrl(QStringLiteral("about:blank")))
        return;
    showNeutralPage();
}

void TShowBrowser::onLoadFinished(bool ok)
{
    startupMark(ok ? "browser: page loaded" : "browser: page failed");
    emit loadFinished(ok);
}

void TShowBrowser::onNewWindowRequested(QWebEngineNewWindowRequest& request)
{
    // The strip never opens windows of its own: web and mail addresses go to the desktop,
    // anything else is dropped.
    const QUrl url = request.requestedUrl();
    if (mayLeaveForDesktop(url) && m_openUrl)
        m_openUrl(url);
}

void TShowBrowser::showNeutralPage()
{
    m_view->setHtml(QStringLiteral("<!DOCTYPE html><html><head><style>html,body{margin:0;"
                                   "height:100%;background:%1}</style></head><body></body></html>")
                        .arg(neutralColour(this)),
        QUrl(QStringLiteral("about:blank")));
}

void TShowBrowser::uncoverWhenPainted()
{
    if (!isCovered())
        return;
    // Each page that loads starts its own check; an earlier one's ends. A page that failed to
    // load starts none: the neutral page follows it, or a navigation that replaces it.
    const int check = ++m_paintCheck;
    // The load event comes before the page's first frame; a callback three animation frames
    // later runs once a frame with the loaded document has been made and handed on. The script
    // runs in a world of its own, out of the page's sight.
    m_page->runJavaScript(
        QStringLiteral("window.clapdeckPainted = false;"
                       "requestAnimationFrame(() => requestAnimationFrame(() => "
                       "requestAnimationFrame(() => { window.clapdeckPainted = true; })));"),
        QWebEngineScript::ApplicationWorld);
    pollPainted(check);
    if (check == 1)
        QTimer::singleShot(kLatestUncoverMs, this, &TShowBrowser::uncover);
}

void TShowBrowser::pollPainted(int check)
{
    if (!isCovered() || check != m_paintCheck)
        return;
    m_page->runJavaScript(QStringLiteral("window.clapdeckPainted === true"),
        QWebEngineScript::ApplicationWorld,
        [this, check, alive = QPointer(this)](const QVariant& painted) {
            if (!alive || check != m_paintCheck)
                return;
            if (!painted.toBool()) {
                QTimer::singleShot(kPaintPollMs, this, [this, check] { pollPainted(check); });
                return;
            }
            // The view has that frame by now: uncover once it has drawn it.
            auto* render = qobject_cast<QQuickWidget*>(m_view->focusProxy());
            if (render && render->quickWindow()) {
                connect(render->quickWindow(), &QQuickWindow::afterRendering, this,
                    &TShowBrowser::uncover,
                    static_cast<Qt::ConnectionType>(
                        Qt::QueuedConnection | Qt::SingleShotConnection));
                render->quickWindow()->update();
            }
            QTimer::singleShot(kFrameMs, this, &TShowBrowser::uncover);
        });
}

void TShowBrowser::uncover()
{
    if (!m_cover || m_cover->isHidden())
        return;
    m_cover->hide();
    startupMark("browser: page shown");
}

} // namespace clapdeck
