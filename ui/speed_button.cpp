#include "speed_button.h"

#include <QPainter>
#include <QPalette>
#include <QStyleOptionButton>
#include <qdrawutil.h>

namespace zentrova {

TSpeedButton::TSpeedButton(QWidget* Parent) : QAbstractButton(Parent) {
    setFocusPolicy(Qt::NoFocus);
    // Hover repaints are needed for the flat button's raised edge.
    setAttribute(Qt::WA_Hover);
}

void TSpeedButton::SetFlat(bool Flat) {
    FFlat = Flat;
    update();
}

void TSpeedButton::paintEvent(QPaintEvent*) {
    QPainter Painter(this);
    const bool Pressed = isDown();
    const bool Raised = !FFlat || underMouse();
    if (Pressed || Raised)
        qDrawShadePanel(&Painter, rect(), palette(), Pressed, 1,
                        FFlat ? nullptr : &palette().brush(QPalette::Button));
    if (text().isEmpty())
        return;
    // A pressed caption moves one pixel down and right, as on a panel that gives way.
    const QRect TextArea = Pressed ? rect().translated(1, 1) : rect();
    Painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    Painter.drawText(TextArea, Qt::AlignCenter, text());
}

} // namespace zentrova
