#include "pass_event_pump.h"

#include <QCoreApplication>
#include <QEvent>

namespace zentrova {

namespace {

// Far below the seconds a window manager waits for a ping's answer (openbox warns after three
// unanswered pings 3 s apart), and short enough that an uncovered part is repainted without a
// visible lag. A processEvents with nothing pending took about 11 us (xcb, Qt 6.4, a busy
// 2-core machine), so 50 pumps a second cost the pass under 0.1 % of its time. The pump is
// called after every cell, so the window waits at most this interval plus one cell.
constexpr qint64 PumpIntervalMs = 20;

bool IsInput(QEvent::Type Type) {
    switch (Type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
    case QEvent::Close:
        return true;
    default:
        return false;
    }
}

} // namespace

TPassEventPump::TPassEventPump() {
    QCoreApplication::instance()->installEventFilter(this);
    FSinceLastPump.start();
}

TPassEventPump::~TPassEventPump() {
    QCoreApplication::instance()->removeEventFilter(this);
}

void TPassEventPump::Pump() {
    if (FSinceLastPump.elapsed() < PumpIntervalMs)
        return;
    FPumping = true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    FPumping = false;
    FSinceLastPump.restart();
}

// QEventLoop::ExcludeUserInputEvents would only hold input back until the pass ends and then
// deliver it, so input is let in and thrown away here instead.
bool TPassEventPump::eventFilter(QObject* Watched, QEvent* Event) {
    if (!FPumping || !IsInput(Event->type()))
        return QObject::eventFilter(Watched, Event);
    Event->ignore(); // a refused close request leaves the window open
    return true;
}

} // namespace zentrova
