// TSpeedButton: a push button that never takes the keyboard focus and clicks when the left
// button, pressed over it, is released over it. A plain one draws a raised panel with its
// caption centred. A flat one draws nothing at rest, so whatever lies beneath shows through;
// it raises its edge while the mouse is over it and sinks it while pressed.
#pragma once

#include <QAbstractButton>

namespace zentrova {

class TSpeedButton : public QAbstractButton {
    Q_OBJECT

  public:
    explicit TSpeedButton(QWidget* Parent = nullptr);

    bool Flat() const { return FFlat; }
    void SetFlat(bool Flat);

  protected:
    void paintEvent(QPaintEvent* Event) override;

  private:
    bool FFlat = false;
};

} // namespace zentrova
