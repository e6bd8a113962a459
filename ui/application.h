// TApplication: the one application object of the process. When created it fixes the title,
// taken from the running executable's file name, and the icon. It shows the two boxes in
// which a pass ends, both captioned with the title: the plain message box and the error
// display. It is where failures end: an exception that leaves an event handler is shown by the
// error display and the program goes on. It keeps Qt from storing anything between runs: no
// settings are read or written. User-interface thread only.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QString>

#include <exception>
#include <functional>

namespace zentrova {

// The file name of ExecutablePath up to its first ".", with every character after the first in
// lower case: "/opt/SegTool.Main.EXE" gives "Segtool".
QString ApplicationTitle(const QString& ExecutablePath);

// A 32 x 32 picture of a grid of tiles.
QIcon ApplicationIcon();

class TApplication : public QApplication {
    Q_OBJECT

  public:
    // Qt takes the options it knows out of Argc and Argv; the program itself reads none.
    TApplication(int& Argc, char** Argv);

    static TApplication& Instance();

    const QString& Title() const { return FTitle; }

    // The plain message box: no icon, modal, centred on the screen, one OK button that both
    // Enter and Esc press. Returns once the user has closed it.
    void ShowMessage(const QString& Text) const;
    // The error display: the exception's message, with a full stop added after a last
    // character above "."; stop icon, one OK button, modal over the active window.
    void ShowException(const std::exception& Error) const;
    // Runs Handler; an exception ends it and is shown by the error display.
    void Dispatch(const std::function<void()>& Handler) const;

    // Events dispatched by the loop go through Dispatch as well.
    bool notify(QObject* Receiver, QEvent* Event) override;

  private:
    QString FTitle;
};

} // namespace zentrova
