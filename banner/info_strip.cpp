/*
 * Fills the strip with the palette's button colour and lets it take keyboard focus.
 */
#include "info_strip.h"

#include <QPainter>

namespace clapdeck {

TInfoStrip::TInfoStrip(QWidget* parent) : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void TInfoStrip::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), palette().color(QPalette::Button));
}

} // namespace clapdeck
