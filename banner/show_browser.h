#pragma once

#include "info_address.h"
#include "info_strip.h"
#include "no_opengl.h"
#include "strip_channel.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <sys/types.h>

#include <functional>

class QWebEngineLoadingInfo;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWebEnginePage;
class QWebEngineView;

namespace clapdeck {

// The web strip at the top of the board: a browser that shows the info page.
//
// This widget runs the browser in the process that holds it. Starting the browser engine holds
// the GUI thread for a few hundred milliseconds in one piece (Chromium's own start, most of it
// waiting for its helper processes), so the board does not use it where it can avoid it: on X11
// the strip runs in a process of its own (StripProcess) and the board holds a
// TShowBrowserHost. This widget is the strip module's (strip_module.cpp). Here the strip creates
// its browser only once its window has first been painted on the screen (or, at the latest, a
// second after it was first shown), or when createBrowser is called; until then it is a plain strip
// in the window's button colour, and an address given to Navigate waits for the browser. The
// browser stays covered by that plain strip until its first page has loaded and been drawn, so the
// strip never shows an empty browser. Create the strip together with the window's other controls,
// before the window is first shown.
//
// The browser is configured completely here: no scroll bars and no border, scripts on, images,
// video and background sound loaded (played only after a click or key in the page, so that a
// page cannot put sound into the show by itself), the browser's own
// dialogs and context menu, script errors and console messages dropped quietly, and a private
// profile that keeps nothing between runs. Besides it:
// - pages get no access to local files, and a file dropped on the strip is not opened;
// - a link or script that opens a new window hands an http/https or mailto address to the
//   desktop (setUrlOpener), as does a mail link clicked in the page; every other address of
//   another scheme is dropped; pages cannot open windows without a user gesture;
// - downloads are refused, and no service worker is ever installed;
// - WebGL is off (and, with the switches browser_environment.h sets, JavaScript runs without a
//   JIT and the other interfaces the page never needs are off);
// - a page that cannot be loaded at all leaves a blank strip in the window's button colour (an
//   HTTP error status shows the server's own page);
// - Ctrl+N (Ctrl without Shift and Alt) is swallowed before the page sees it;
// - a wheel turn over the strip while the keyboard focus is elsewhere moves the focus into the
//   page and is consumed; when the window is activated again while the strip is its focus
//   widget, the focus goes back into the page.
class TShowBrowser : public TInfoStrip {
    Q_OBJECT

public:
    using UrlOpener = clapdeck::UrlOpener;

    explicit TShowBrowser(QWidget* parent = nullptr);
    ~TShowBrowser() override;

    // Starts loading url (a GET without extra headers) in the strip and returns at once; before
    // the browser exists the load starts as soon as it does.
    // Throws std::invalid_argument when url is not a valid absolute address.
    void Navigate(const QString& url);

    // Loads the info page: the address of the configured info server with the release number and
    // the text of a new GUID (from source; an empty GUID text when none can be made).
    void openInfoBanner() override;
    void openInfoBanner(const GuidSource& source);

    // Where the addresses that leave the strip go; openOnDesktop unless replaced.
    void setUrlOpener(UrlOpener opener);

    // For a strip whose window is embedded in another process's window, where the keyboard
    // focus is that process's to give: wantFocus runs when the user asks for the page's focus
    // (a click into the page, or a wheel turn over it, while the page does not have it);
    // leaveFocus runs when Tab or Shift+Tab moves the focus out of the page (next: forwards) and
    // returns true when it took the focus elsewhere.
    void setFocusHooks(std::function<void()> wantFocus, std::function<bool(bool next)> leaveFocus);

    // Creates the browser now if it does not exist yet.
    void createBrowser();
    // The browser, or null while it has not been created.
    QWebEngineView* view() const { return m_view; }
    // True while the plain strip still covers the browser (no page shown yet).
    bool isCovered() const;

signals:
    // A load in the strip has finished (ok false: it failed or was refused).
    void loadFinished(bool ok);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void createProfile();
    void createPage();
    void createView();
    void createCover();
    void watchWindow();
    bool focusIsInside() const;
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onLoadFinished(bool ok);
    void onNewWindowRequested(QWebEngineNewWindowRequest& request);
    void showNeutralPage();
    void uncoverWhenPainted();
    void pollPainted(int check);
    void uncover();

    QWebEngineProfile* m_profile = nullptr;
    QWebEnginePage* m_page = nullptr;
    QWebEngineView* m_view = nullptr;
    QWidget* m_cover = nullptr;
    QUrl m_pendingUrl;
    bool m_creationQueued = false;
    int m_paintCheck = 0;
    UrlOpener m_openUrl;
    std::function<void()> m_wantFocus;
    std::function<bool(bool)> m_leaveFocus;
    QPointer<QWidget> m_window;
};

} // namespace clapdeck
