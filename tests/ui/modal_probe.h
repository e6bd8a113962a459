// Reaching the modal boxes and dialogs that the code under test opens: a timer polls from
// inside their event loop and hands the first modal widget (or, with EveryModal, each one) to a
// test's action, which inspects it and closes it.
#pragma once

#include "application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string_view>
#include <utility>

namespace zentrova::test {

class TModalProbe {
  public:
    enum TReach { FirstModal, EveryModal };

    explicit TModalProbe(std::function<void(QWidget*)> Act, TReach Reach = FirstModal)
        : FAct(std::move(Act)), FReach(Reach) {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
        FTimer.start();
    }

    int Count() const { return FCount; }

  private:
    void Poll() {
        QWidget* Modal = QApplication::activeModalWidget();
        if (!Modal || !Modal->isVisible())
            return;
        if (FReach == FirstModal)
            FTimer.stop();
        ++FCount;
        FAct(Modal);
    }

    std::function<void(QWidget*)> FAct;
    TReach FReach;
    QTimer FTimer;
    int FCount = 0;
};

// What a message box showed, read before it was closed.
struct TBoxSeen {
    int Count = 0;
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QStringList Buttons;
    bool OkIsDefault = false;
    bool OkIsEscape = false;
    bool ClosedByKey = false;
    QRect Geometry;
};

// Reads the first modal message box and presses Key on it; a box that the key does not close
// is closed anyway, so that a fault fails the test instead of hanging it.
class TBoxProbe {
  public:
    explicit TBoxProbe(Qt::Key Key = Qt::Key_Return)
        : FProbe([this, Key](QWidget* Modal) { Read(Modal, Key); }) {}

    const TBoxSeen& Seen() {
        FSeen.Count = FProbe.Count();
        return FSeen;
    }

  private:
    void Read(QWidget* Modal, Qt::Key Key) {
        auto* Box = qobject_cast<QMessageBox*>(Modal);
        if (!Box) {
            Modal->close();
            return;
        }
        FSeen.Title = Box->windowTitle();
        FSeen.Text = Box->text();
        FSeen.Icon = Box->icon();
        for (QAbstractButton* Button : Box->buttons())
            FSeen.Buttons << Button->text().remove(QLatin1Char('&'));
        QAbstractButton* Ok = Box->button(QMessageBox::Ok);
        FSeen.OkIsDefault = Ok && Box->defaultButton() == Ok;
        FSeen.OkIsEscape = Ok && Box->escapeButton() == Ok;
        FSeen.Geometry = Box->geometry();
        QTest::keyClick(Box, Key);
        FSeen.ClosedByKey = !Box->isVisible();
        if (!FSeen.ClosedByKey)
            Box->done(0);
    }

    TModalProbe FProbe;
    TBoxSeen FSeen;
};

// Gives Box the keyboard focus, as a user's click into it would, and waits until it has it. A
// dialog's widgets take the focus some time after the dialog opens, and a name box without it
// behaves unlike a user's: the file dialog writes the name of whatever its list selects into it,
// and the list's selection wins over the typed name.
inline void FocusForTyping(QWidget* Box) {
    Box->setFocus();
    if (!QTest::qWaitFor([Box] { return Box->hasFocus(); }))
        qWarning("%s did not take the focus", qPrintable(Box->objectName()));
}

// A home of the test's own: HOME and the XDG folders point into a temporary folder for its
// lifetime, so whatever Qt or the code under test saves never reaches the user's own.
class TTestHome {
  public:
    TTestHome() {
        for (const char* Name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
            const QString Folder =
                Name == std::string_view("HOME") ? FHome.path() : FHome.filePath(Name);
            QDir().mkpath(Folder);
            qputenv(Name, QFile::encodeName(Folder));
        }
    }

  private:
    QTemporaryDir FHome;
};

} // namespace zentrova::test

// A Qt Test main whose application object is the program's own, in a home of its own.
#define ZENTROVA_UI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char** argv) {                                                              \
        zentrova::test::TTestHome Home;                                                            \
        zentrova::TApplication Application(argc, argv);                                            \
        TestClass Test;                                                                            \
        return QTest::qExec(&Test, argc, argv);                                                    \
    }
