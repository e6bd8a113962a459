// TBevel: a raised separator line along the top edge of its bounds, two pixels high, the upper
// row in the palette's light colour and the lower in its dark colour. The rest of its bounds
// stays unpainted, so the window shows through.
#pragma once

#include <QWidget>

namespace zentrova {

class TBevel : public QWidget {
    Q_OBJECT

  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent* Event) override;
};

} // namespace zentrova
