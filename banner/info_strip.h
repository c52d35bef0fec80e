// The place of the web strip in the board's window, as the window sees it: a strip in the
// window's button colour that can be asked to load the info page. TShowBrowser fills it with
// the browser; without one (the window's own tests) it stays a plain strip, which is also what
// the board shows while the browser starts or when the page cannot be loaded.
//
// Threads: GUI thread only.
#pragma once

#include "startup_trail.h"

#include <QWidget>

namespace clapdeck {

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
