#include "show_browser.h"

#include <QChildEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPainter>
#include <QQuickWidget>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcBanner, "clapdeck.banner", QtWarningMsg)

namespace clapdeck {

namespace {

// A page whose console messages (script errors among them) go nowhere.
class QuietPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override
    {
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

// Latest moment the browser is created after the strip was first shown, should no paint come.
constexpr int kLatestCreationMs = 1000;

} // namespace

TShowBrowser::TShowBrowser(QWidget* parent)
    : TInfoStrip(parent), m_openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); })
{
    setFocusPolicy(Qt::StrongFocus);
    // The browser's page is drawn by a Qt Quick widget, which on OpenGL needs the window to have
    // an OpenGL surface. Arriving in a window already on the screen, it would make Qt re-create
    // that window (a flicker, and the window loses its activation). A hidden Qt Quick widget
    // gives the window the surface the browser will need from the start; on a platform without
    // OpenGL it asks for nothing, like the browser itself.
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

    // A profile without a storage name is off the record: no cookies, cache or history on disk.
    m_profile = new QWebEngineProfile(this);
    connect(m_profile, &QWebEngineProfile::downloadRequested, this,
        [](QWebEngineDownloadRequest* download) { download->cancel(); });

    m_page = new QuietPage(m_profile, this);
    QWebEngineSettings* settings = m_page->settings();
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadImages, true);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    connect(m_page, &QWebEnginePage::loadingChanged, this, &TShowBrowser::onLoadingChanged);
    connect(m_page, &QWebEnginePage::newWindowRequested, this, &TShowBrowser::onNewWindowRequested);
    connect(m_page, &QWebEnginePage::loadFinished, this, &TShowBrowser::loadFinished);

    m_view = new QWebEngineView(this);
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

    if (!m_pendingUrl.isEmpty())
        m_view->load(std::exchange(m_pendingUrl, QUrl()));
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
    const QString guid = CreateGuidString(true, source);
    Navigate(infoPageAddress(infoServerHost(), guid));
}

void TShowBrowser::setUrlOpener(UrlOpener opener)
{
    m_openUrl = std::move(opener);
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
    if (!m_view && !m_creationQueued) {
        m_creationQueued = true;
        QMetaObject::invokeMethod(this, &TShowBrowser::createBrowser, Qt::QueuedConnection);
    }
}

void TShowBrowser::resizeEvent(QResizeEvent*)
{
    if (m_view)
        m_view->setGeometry(rect());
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
        return true;
    }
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
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
        qCInfo(lcBanner).noquote() << "loaded" << info.url().toDisplayString();
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
        return;
    qCWarning(lcBanner).noquote() << "could not load" << info.url().toDisplayString() << "("
                                  << info.errorString() << ", code" << info.errorCode() << ")";
    // An HTTP error status comes with the server's own page: show it.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
        return;
    // A navigation cut short (by a new one, or one that turned into a refused download) keeps
    // the page that is there.
    if (info.errorDomain() == QWebEngineLoadingInfo::InternalErrorDomain && info.errorCode() == -3)
        return;
    if (info.url() == QUrl(QStringLiteral("about:blank")))
        return;
    showNeutralPage();
}

void TShowBrowser::onNewWindowRequested(QWebEngineNewWindowRequest& request)
{
    // The strip never opens windows of its own: web addresses go to the system browser, anything
    // else is dropped.
    const QUrl url = request.requestedUrl();
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty())
        return;
    if ((scheme == u"http" || scheme == u"https") && m_openUrl)
        m_openUrl(url);
}

void TShowBrowser::showNeutralPage()
{
    const QString colour = palette().color(QPalette::Button).name(QColor::HexRgb);
    m_view->setHtml(QStringLiteral("<!DOCTYPE html><html><head><style>html,body{margin:0;"
                                   "height:100%;background:%1}</style></head><body></body></html>")
                        .arg(colour),
        QUrl(QStringLiteral("about:blank")));
}

} // namespace clapdeck
