// The window during and around a pass: it keeps handling its events but no input, each window
// takes an output folder of its own, and the file dialog leaves nothing that eats a click.
#include "modal_probe.h"
#include "output_folder.h"
#include "support/bmp_fixture.h"
#include "support/temp_dir.h"
#include "unitZentrova.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <string>
#include <vector>

using zentrova::TfmZentrova;
using zentrova::test::ListFolder;
using zentrova::test::TBoxProbe;
using zentrova::test::TModalProbe;
using zentrova::test::TTempDir;

namespace {

const QString Completion1 = "Bitmap was divided successfully\n\"Size power of 2\" = 1 "
                            "(remember this number for a segmented image generation).";

// A window whose output folders are chosen below Base.
struct TWindow {
    explicit TWindow(const std::string& Base)
        : Form([Base] { return zentrova::NextOutputFolderIn(Base); }) {
        Form.show();
        if (!QTest::qWaitForWindowExposed(&Form))
            qFatal("the window was not exposed");
    }

    template <class TComponent = QWidget> TComponent* Get(const char* Name) {
        auto* Component = Form.findChild<TComponent*>(Name);
        if (!Component)
            qFatal("no component %s", Name);
        return Component;
    }
    QString OutputFolder() { return Get<QLineEdit>("edOutputFolder")->text(); }
    void SetSource(const std::string& Path) {
        Get<QLineEdit>("edBitmapFileName")->setText(QString::fromStdString(Path));
    }
    // Clicks Start and closes the box the pass ends in; returns its text.
    QString Start() {
        TBoxProbe Box;
        QTest::mouseClick(Get("sbStart"), Qt::LeftButton);
        if (Box.Seen().Count != 1)
            qWarning("the pass showed %d boxes", Box.Seen().Count);
        return Box.Seen().Text;
    }

    TfmZentrova Form;
};

// Notes every modal widget that opens, in order: message boxes are read and closed with Enter,
// any other modal widget is closed unread.
void LogModal(QWidget* Modal, QStringList& Seen) {
    if (auto* Box = qobject_cast<QMessageBox*>(Modal)) {
        Seen << Box->text();
        QTest::keyClick(Box, Qt::Key_Return);
    } else {
        Seen << Modal->metaObject()->className();
        Modal->close();
    }
}

} // namespace

class TWindowPassTest : public QObject {
    Q_OBJECT

  private slots:
    // During the pass a timer fires, so the window's events are handled; each time it tries
    // what a user might: Start again, a swatch, a key, closing the window. None may act, now or
    // after the pass, and only the one completion box appears.
    void PassHandlesEventsButNoInput() {
        TTempDir Temp;
        TWindow Window(Temp.Path());
        // Long enough for a few rounds of the window's events even on a busy machine.
        zentrova::test::WriteSparseBmp(Temp / "large.bmp", 8000, 8000);
        Window.SetSource(Temp / "large.bmp");
        auto* FileName = Window.Get<QLineEdit>("edBitmapFileName");
        auto* Label1 = Window.Get<QLabel>("Label1");

        bool PassRunning = false;
        int Attempts = 0;
        int LabelPaints = 0;
        QTimer User;
        User.setInterval(1);
        connect(&User, &QTimer::timeout, [&] {
            if (!PassRunning || QApplication::activeModalWidget())
                return;
            ++Attempts;
            Label1->update();
            QTest::mouseClick(Window.Get("sbStart"), Qt::LeftButton);
            QTest::mouseClick(Window.Get("sbEmptySegmentColor"), Qt::LeftButton);
            QTest::keyClick(FileName, Qt::Key_A, Qt::ControlModifier);
            Window.Form.windowHandle()->close();
        });
        struct TPaintCounter : QObject {
            std::function<void()> OnPaint;
            bool eventFilter(QObject*, QEvent* Event) override {
                if (Event->type() == QEvent::Paint)
                    OnPaint();
                return false;
            }
        } Counter;
        Counter.OnPaint = [&] {
            if (PassRunning && !QApplication::activeModalWidget())
                ++LabelPaints;
        };
        Label1->installEventFilter(&Counter);

        QStringList Modals;
        // The user stops with the first box: the completion box ends the pass, and its event
        // loop may still run the user's timer once the box is closed, before the click returns.
        TModalProbe LogModals(
            [&](QWidget* Modal) {
                PassRunning = false;
                LogModal(Modal, Modals);
            },
            TModalProbe::EveryModal);
        User.start();
        PassRunning = true;
        QTest::mouseClick(Window.Get("sbStart"), Qt::LeftButton);
        PassRunning = false;
        User.stop();
        QTest::qWait(200); // anything held back would arrive now

        QVERIFY2(Attempts >= 3, qPrintable(QString("%1 attempts").arg(Attempts)));
        QVERIFY(LabelPaints >= 1);
        const QString Completion = "Bitmap was divided successfully\n\"Size power of 2\" = 5 "
                                   "(remember this number for a segmented image generation).";
        QVERIFY2(Modals == QStringList{Completion}, qPrintable(Modals.join(" | ")));
        QVERIFY(Window.Form.isVisible());
        QCOMPARE(FileName->selectedText(), QString());
        QCOMPARE(ListFolder(Window.OutputFolder().toStdString()).size(), std::size_t(32 * 32));
    }

    // Both windows show Tiles1 from the start; the one that starts second finds it taken.
    void TwoWindowsWriteIntoTwoFolders() {
        TTempDir Temp;
        zentrova::test::WriteBmp(Temp / "one.bmp", {.Width = 300, .Height = 200});
        zentrova::test::WriteBmp(Temp / "two.bmp", {.Width = 200, .Height = 300});
        TWindow First(Temp.Path()), Second(Temp.Path());
        const QString Tiles1 = QString::fromStdString(Temp / "Output/Tiles1");
        const QString Tiles2 = QString::fromStdString(Temp / "Output/Tiles2");
        QCOMPARE(First.OutputFolder(), Tiles1);
        QCOMPARE(Second.OutputFolder(), Tiles1);
        First.SetSource(Temp / "one.bmp");
        Second.SetSource(Temp / "two.bmp");

        for (int Round = 0; Round < 2; ++Round) {
            QCOMPARE(First.Start(), Completion1);
            QCOMPARE(Second.Start(), Completion1);
            QCOMPARE(First.OutputFolder(), Tiles1);
            QCOMPARE(Second.OutputFolder(), Tiles2);
            QCOMPARE(ListFolder(Temp / "Output"), (std::vector<std::string>{"Tiles1", "Tiles2"}));
        }
        // Each folder holds its own image: cell (1, 0) shows columns of the wide one only.
        const auto One = zentrova::test::ReadFile(Temp / "Output/Tiles1/Segment_1_1_0.jpg");
        const auto Two = zentrova::test::ReadFile(Temp / "Output/Tiles2/Segment_1_1_0.jpg");
        QVERIFY(One != Two);
    }

    // A pass refused before it reaches the disk claims nothing; the next one takes the first
    // folder still free then.
    void RefusedFirstPassClaimsNoFolder() {
        TTempDir Temp;
        TWindow Window(Temp.Path());
        const QString Shown = Window.OutputFolder();
        Window.Start(); // no file chosen
        QVERIFY(!std::filesystem::exists(Temp / "Output"));
        QCOMPARE(Window.OutputFolder(), Shown);

        std::filesystem::create_directories(Temp / "Output/Tiles1"); // another run took it
        zentrova::test::WriteBmp(Temp / "one.bmp", {.Width = 300, .Height = 200});
        Window.SetSource(Temp / "one.bmp");
        QCOMPARE(Window.Start(), Completion1);
        QCOMPARE(Window.OutputFolder(), QString::fromStdString(Temp / "Output/Tiles2"));
        QVERIFY(ListFolder(Temp / "Output/Tiles1").empty());
        QCOMPARE(ListFolder(Temp / "Output/Tiles2").size(), std::size_t(4));
    }

    // Enter in the name box while its completion list shows closes the dialog; the list must
    // go with it, or it takes the next click for itself.
    void FirstClickAfterTheFileDialogActs() {
        TTempDir Temp;
        zentrova::test::WriteBmp(Temp / "picture.bmp", {.Width = 300, .Height = 200});
        zentrova::test::WriteBmp(Temp / "picture2.bmp", {.Width = 300, .Height = 200});
        TWindow Window(Temp.Path());
        QWidget* List = nullptr;
        TModalProbe Probe([&](QWidget* Modal) {
            auto* NameBox = Modal->findChild<QLineEdit*>("fileNameEdit");
            if (!NameBox) {
                Modal->close();
                return;
            }
            zentrova::test::FocusForTyping(NameBox);
            QTest::keyClicks(NameBox, QString::fromStdString(Temp / "pict"));
            List = NameBox->completer()->popup();
            if (!QTest::qWaitFor([&] { return List->isVisible(); }))
                qWarning("no completion list");
            QTest::keyClicks(List, "ure.bmp");
            QTest::keyClick(List, Qt::Key_Return);
            if (Modal->isVisible()) {
                qWarning("Enter left the file dialog open");
                Modal->close();
            }
        });
        QTest::mouseClick(Window.Get("sbSelectFileName"), Qt::LeftButton);
        QCOMPARE(Probe.Count(), 1);
        QVERIFY(List);
        QCOMPARE(Window.Get<QLineEdit>("edBitmapFileName")->text(),
                 QString::fromStdString(Temp / "picture.bmp"));
        QTest::qWait(100);
        QVERIFY(!List->isVisible());
        QCOMPARE(Window.Start(), Completion1);
    }
};

ZENTROVA_UI_TEST_MAIN(TWindowPassTest)
#include "window_pass_test.moc"
