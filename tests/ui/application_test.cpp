/*
 * Checks the application object through its shared instance: how a title is derived from an
 * executable path, how exceptions become error boxes, and how a plain message box looks and
 * closes. A box test sets up a TBoxProbe, triggers the box and then reads what the probe recorded,
 * so the probe has to exist before the call that opens the box. Exceptions reach the application
 * either straight through Dispatch or from a handler run by the event loop. Table-driven tests
 * take their rows from the slot of the same name that ends in _data.
 */
#include "application.h"
#include "errors.h"
#include "modal_probe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QTest>

#include <string>

using zentrova::TApplication;
using zentrova::test::TBoxProbe;

namespace {

// An object whose handling of one kind of event fails.
class TFailingReceiver : public QObject {
  public:
    // QEvent::User is the first value Qt leaves to applications, so none of Qt's own events can
    // set off the throw.
    static constexpr QEvent::Type FailingEvent = QEvent::User;
    bool event(QEvent* Event) override {
        if (Event->type() == FailingEvent)
            throw zentrova::EFOpenError("raised in an event handler");
        return QObject::event(Event);
    }
};

} // namespace

class TApplicationTest : public QObject {
    Q_OBJECT

  private slots:
    // The rows fix the steps: drop the folders, cut at the first dot, lower-case everything after
    // the first letter. SegTool.Main.EXE gives SegTool and then Segtool. The folders go first, so
    // the dot in /home/a.b does not count, and .Hidden has nothing before its dot, which leaves an
    // empty title.
    void TitleIsTheFileNameUpToItsFirstDot_data() {
        QTest::addColumn<QString>("ExecutablePath");
        QTest::addColumn<QString>("Title");
        QTest::newRow("several dots") << "/opt/tools/SegTool.Main.EXE"
                                      << "Segtool";
        QTest::newRow("no dot") << "/usr/bin/ZENTROVA"
                                << "Zentrova";
        QTest::newRow("lower-case first letter kept") << "/usr/bin/zenTrova"
                                                      << "zentrova";
        QTest::newRow("dot in the folder only") << "/home/a.b/Cutter"
                                                << "Cutter";
        QTest::newRow("name starts with a dot") << "/usr/bin/.Hidden"
                                                << "";
        QTest::newRow("digits and signs") << "/x/My-Tool2.bin"
                                          << "My-tool2";
    }
    void TitleIsTheFileNameUpToItsFirstDot() {
        QFETCH(QString, ExecutablePath);
        QFETCH(QString, Title);
        QCOMPARE(zentrova::ApplicationTitle(ExecutablePath), Title);
    }

    // The expected text is the name of the test executable itself, so renaming that build target
    // means changing it here as well.
    void TitleComesFromTheRunningExecutable() {
        QCOMPARE(TApplication::Instance().Title(), QStringLiteral("ui_application_test"));
    }

    // The last character decides. A colon or a question mark gains a full stop, so "Why?" is shown
    // as "Why?.", whereas an exclamation mark, quote, parenthesis, comma, blank or line break does
    // not. An empty message has to stay empty instead of becoming a lone full stop.
    void ErrorDisplayShowsTheMessageWithItsFullStop_data() {
        QTest::addColumn<QString>("Message");
        QTest::addColumn<QString>("Shown");
        QTest::newRow("letter") << "Only 24 bit bitmap is supported"
                                << "Only 24 bit bitmap is supported.";
        QTest::newRow("digit") << "JPEG error #42"
                               << "JPEG error #42.";
        QTest::newRow("colon") << "Reason:"
                               << "Reason:.";
        QTest::newRow("question mark") << "Why?"
                                       << "Why?.";
        QTest::newRow("full stop") << "Already ends."
                                   << "Already ends.";
        QTest::newRow("exclamation mark") << "Stop!"
                                          << "Stop!";
        QTest::newRow("double quote") << "Cannot open \"x\""
                                      << "Cannot open \"x\"";
        QTest::newRow("parenthesis") << "(none)"
                                     << "(none)";
        QTest::newRow("comma") << "a,"
                               << "a,";
        QTest::newRow("blank") << "ends in a blank "
                               << "ends in a blank ";
        QTest::newRow("line break") << "two\nlines\n"
                                    << "two\nlines\n";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("markup stays text") << "<b>bold</b>"
                                           << "<b>bold</b>.";
    }
    void ErrorDisplayShowsTheMessageWithItsFullStop() {
        QFETCH(QString, Message);
        QFETCH(QString, Shown);
        TBoxProbe Box;
        // The exception must end inside Dispatch as a box; if it escaped, the checks below would
        // not be reached.
        TApplication::Instance().Dispatch(
            [&] { throw zentrova::EBitmapFormatError(Message.toStdString()); });
        const auto& Seen = Box.Seen();
        QCOMPARE(Seen.Count, 1);
        QCOMPARE(Seen.Text, Shown);
        QCOMPARE(Seen.Icon, QMessageBox::Critical);
        QCOMPARE(Seen.Title, TApplication::Instance().Title());
        QCOMPARE(Seen.Buttons, QStringList{"OK"});
        QVERIFY(Seen.ClosedByKey);
    }

    void ErrorDisplayCatchesWhatTheEventLoopDispatches() {
        TFailingReceiver Receiver;
        TBoxProbe Box;
        // postEvent takes ownership of the event, so nothing deletes it here. It is delivered, and
        // the exception thrown, inside processEvents, with no Dispatch call in the test.
        QCoreApplication::postEvent(&Receiver, new QEvent(TFailingReceiver::FailingEvent));
        QCoreApplication::processEvents();
        QCOMPARE(Box.Seen().Count, 1);
        QCOMPARE(Box.Seen().Text, QStringLiteral("raised in an event handler."));
    }

    void PlainMessageBoxClosesWithEnterAndEscape_data() {
        QTest::addColumn<int>("Key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("Esc") << int(Qt::Key_Escape);
    }
    void PlainMessageBoxClosesWithEnterAndEscape() {
        QFETCH(int, Key);
        TBoxProbe Box{Qt::Key(Key)};
        // The carriage return and line feed pair must be shown as a single line feed.
        TApplication::Instance().ShowMessage("Bitmap was divided successfully\r\nsecond line");
        const auto& Seen = Box.Seen();
        QCOMPARE(Seen.Count, 1);
        QCOMPARE(Seen.Text, QStringLiteral("Bitmap was divided successfully\nsecond line"));
        QCOMPARE(Seen.Icon, QMessageBox::NoIcon);
        QCOMPARE(Seen.Title, TApplication::Instance().Title());
        QCOMPARE(Seen.Buttons, QStringList{"OK"});
        // A message box answers Enter through its default button and Esc through its escape
        // button. OK has to be both, whichever key this row presses.
        QVERIFY(Seen.OkIsDefault);
        QVERIFY(Seen.OkIsEscape);
        QVERIFY(Seen.ClosedByKey);
        const QPoint ScreenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
        // The Manhattan length adds both axes, so 2 leaves one pixel of integer rounding for each.
        QVERIFY2((Seen.Geometry.center() - ScreenCentre).manhattanLength() <= 2,
                 "the box is centred on the screen");
    }

    void IconIsAThirtyTwoPixelPicture() {
        const QIcon Icon = TApplication::windowIcon();
        QVERIFY(Icon.availableSizes().contains(QSize(32, 32)));
    }
};

ZENTROVA_UI_TEST_MAIN(TApplicationTest)
#include "application_test.moc"
