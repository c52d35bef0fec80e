// The place of the web strip in the board's window, as the window sees it: a strip in the
// window's button colour that can be asked to load the info page. TShowBrowser fills it with
// the browser; without one (the window's own tests) it stays a plain strip, which is also what
// the board shows while the browser starts or when the page cannot be loaded.
//
// Also the start-up trail the board and its strip share (clapdeck.startup).
//
// Threads: GUI thread only.
#pragma once

#include <QLoggingCategory>
#include <QWidget>

namespace clapdeck {

// The start-up trail: what the program does from main() until its window is usable and the
// strip's browser runs, one info line per step with the milliseconds since the trail began
// (its first line gives that origin on CLOCK_MONOTONIC, for scripts that time the start from
// outside). Off by default; QT_LOGGING_RULES="clapdeck.startup.info=true" shows it.
Q_DECLARE_LOGGING_CATEGORY(lcStartup)

// Milliseconds on CLOCK_MONOTONIC.
double monotonicMs();
// Logs "<what> +<ms>" on the trail; the first call sets its origin.
void startupMark(const char* what);

class TInfoStrip : public QWidget {
    Q_OBJECT

public:
    explicit TInfoStrip(QWidget* parent = nullptr);

    // Starts loading the info page and returns at once; the plain strip loads nothing.
    virtual void openInfoBanner() { }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace clapdeck
