// TPassEventPump: keeps a window alive on its desktop while a division pass runs on the
// user-interface thread. The pass calls Pump() between cells; at most every PumpInterval it lets
// Qt handle what has arrived, so the window manager's ping is answered and what other windows
// uncover is repainted. While it pumps, input is discarded, not kept for later: mouse, keys,
// wheel, touch, hover and close requests to any object of the application are dropped, so
// nothing can be started, chosen or closed during the pass and nothing is replayed after it. One
// per pass; user-interface thread only.
#pragma once

#include <QElapsedTimer>
#include <QObject>

namespace zentrova {

class TPassEventPump final : public QObject {
  public:
    TPassEventPump();
    ~TPassEventPump() override;

    void Pump();

  protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

  private:
    QElapsedTimer FSinceLastPump;
    bool FPumping = false;
};

} // namespace zentrova
