#include "application.h"

#include "errors.h"

#include <QColor>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSettings>

namespace zentrova {

QString ApplicationTitle(const QString& ExecutablePath) {
    const QString FileName = QFileInfo(ExecutablePath).fileName();
    const QString Name = FileName.left(FileName.indexOf(QLatin1Char('.')));
    return Name.left(1) + Name.mid(1).toLower();
}

QIcon ApplicationIcon() {
    constexpr int Size = 32;
    constexpr int TilesPerSide = 4;
    constexpr int Tile = Size / TilesPerSide;
    QPixmap Picture(Size, Size);
    Picture.fill(Qt::transparent);
    QPainter Painter(&Picture);
    for (int Row = 0; Row < TilesPerSide; ++Row)
        for (int Column = 0; Column < TilesPerSide; ++Column) {
            // The image covers the top-left tiles; the rest of the grid is empty segments.
            const bool Covered = Row + Column < TilesPerSide;
            const QColor Fill = Covered ? QColor::fromHsv(200 - 25 * (Row + Column), 170, 220)
                                        : QColor(192, 192, 192);
            Painter.fillRect(Column * Tile, Row * Tile, Tile - 1, Tile - 1, Fill);
        }
    Painter.setPen(QColor(64, 64, 64));
    Painter.drawRect(0, 0, Size - 1, Size - 1);
    return QIcon(Picture);
}

namespace {

// Qt's own dialogs keep their state in QSettings' user scope (QtProject.conf): the file
// dialog writes its history, last folder, sidebar and view whenever one is destroyed, and both
// dialogs read theirs back at the next start. The program keeps nothing between runs, so that
// scope is pointed below /dev/null, which is no folder: nothing is read there, and every write
// fails without a trace.
void KeepNoSettings() {
    constexpr char Nowhere[] = "/dev/null/settings";
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, Nowhere);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, Nowhere);
}

} // namespace

TApplication::TApplication(int& Argc, char** Argv)
    : QApplication(Argc, Argv), FTitle(ApplicationTitle(applicationFilePath())) {
    KeepNoSettings();
    setWindowIcon(ApplicationIcon());
}

TApplication& TApplication::Instance() {
    return *static_cast<TApplication*>(QCoreApplication::instance());
}

void TApplication::ShowMessage(const QString& Text) const {
    // Without a parent the box is centred on the screen; exec makes it application modal.
    QMessageBox Box(QMessageBox::NoIcon, FTitle, QString(Text).replace("\r\n", "\n"),
                    QMessageBox::Ok);
    Box.setTextFormat(Qt::PlainText);
    Box.setDefaultButton(QMessageBox::Ok);
    Box.setEscapeButton(QMessageBox::Ok);
    Box.exec();
}

void TApplication::ShowException(const std::exception& Error) const {
    const QString Text = QString::fromStdString(ErrorDisplayText(Error.what()));
    QMessageBox Box(QMessageBox::Critical, FTitle, Text, QMessageBox::Ok, activeWindow());
    Box.setTextFormat(Qt::PlainText);
    Box.exec();
}

// Qt Widgets is built without exception support, so no exception may unwind through its
// frames: handlers are run through here at the slot, before Qt code lies between the throw
// and the catch.
void TApplication::Dispatch(const std::function<void()>& Handler) const {
    try {
        Handler();
    } catch (const std::exception& Error) {
        ShowException(Error);
    }
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
    bool Handled = false;
    Dispatch([&] { Handled = QApplication::notify(Receiver, Event); });
    return Handled;
}

} // namespace zentrova
