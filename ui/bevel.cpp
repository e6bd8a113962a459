/*
 * Each paint redraws both rows in the palette's current colours.
 */
#include "bevel.h"

#include <QPainter>
#include <QPalette>

namespace zentrova {

void TBevel::paintEvent(QPaintEvent*) {
    QPainter Painter(this);
    Painter.setPen(palette().color(QPalette::Light));
    // Both end points are drawn: width 569 ends at x 568.
    Painter.drawLine(0, 0, width() - 1, 0);
    Painter.setPen(palette().color(QPalette::Dark));
    Painter.drawLine(0, 1, width() - 1, 1);
}

} // namespace zentrova
