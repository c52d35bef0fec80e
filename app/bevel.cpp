/*
 * Paints a two-pixel groove, a dark row above a light one, in the palette's own colours.
 */
#include "bevel.h"

#include <QPainter>

namespace clapdeck {

void TBevel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(0, 0, width() - 1, 0);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(0, 1, width() - 1, 1);
}

} // namespace clapdeck
