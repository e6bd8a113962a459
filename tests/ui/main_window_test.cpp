/*
 * Drives the real window as a user would and compares what comes back: widget state, files on
 * disk, painted pixels and decoded JPEGs. Each case builds its own TWindow over a fresh temporary
 * folder, finds components by object name and clicks them through it. A click that opens a dialog
 * or message box needs its probe set up beforehand, because the probe's result is read as soon as
 * the click returns. Custom colours, the clipboard and the Qt configuration file outlive a window,
 * so the cases that touch them set or compare them explicitly. Functions ending in _data supply
 * the rows for the case of the same name.
 */
#include "color.h"
#include "jpeg_encoder.h"
#include "modal_probe.h"
#include "output_folder.h"
#include "support/bmp_fixture.h"
#include "support/jpeg_decode.h"
#include "support/temp_dir.h"
#include "unitZentrova.h"

#include <QClipboard>
#include <QColorDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using zentrova::TfmZentrova;
using zentrova::test::ListFolder;
using zentrova::test::TBoxProbe;
using zentrova::test::TModalProbe;
using zentrova::test::TTempDir;

namespace {

const QColor Silver(192, 192, 192);

// A window whose output folder is chosen below a temporary folder instead of beside the
// test executable.
struct TWindow {
    // Must stay declared before Form: the lambda given to Form reads Temp, members are built in
    // declaration order, and they are destroyed in reverse, so the window goes before its folder
    // does.
    TTempDir Temp;
    TfmZentrova Form{[this] { return zentrova::NextOutputFolderIn(Temp.Path()); }};

    // Searches by object name and type, through nested children too. A missing name or a wrong
    // type ends the whole run with qFatal, so callers may use the result without a null check.
    template <class TComponent = QWidget> TComponent* Get(const char* Name) {
        auto* Component = Form.findChild<TComponent*>(Name);
        if (!Component)
            qFatal("no component %s", Name);
        return Component;
    }
    // Reads the colour from the label's palette, not from the screen, so it works on a window that
    // has not been shown.
    QColor SwatchColor(const char* Name) {
        return Get<QLabel>(Name)->palette().color(QPalette::Window);
    }
    // Waits until the window is really on screen; clicks, hovering and paint events depend on
    // that.
    void Show() {
        Form.show();
        if (!QTest::qWaitForWindowExposed(&Form))
            qFatal("the window was not exposed");
    }
    // Presses the middle of the component. When the click opens something modal, the caller's
    // probe has to exist already.
    void Click(const char* Button) { QTest::mouseClick(Get(Button), Qt::LeftButton); }
};

// The bevel and progress bar rows expect an empty caption. A component of none of the three kinds
// gives a null string, which Qt compares as equal to "".
QString CaptionOf(QWidget* Component) {
    if (auto* Label = qobject_cast<QLabel*>(Component))
        return Label->text();
    if (auto* Button = qobject_cast<QAbstractButton*>(Component))
        return Button->text();
    if (auto* Edit = qobject_cast<QLineEdit*>(Component))
        return Edit->text();
    return {};
}

// Opens the colour dialog with a click on Swatch, notes the colour it opens with, sets
// Choose and confirms, or cancels when Confirm is false.
QColor WorkColorDialog(TWindow& Window, const char* Swatch, QColor Choose, bool Confirm) {
    // Stays an invalid colour unless a colour dialog really opened, so a caller comparing it with
    // a real colour fails in that case.
    QColor OpenedWith;
    TModalProbe Probe([&](QWidget* Modal) {
        auto* Dialog = qobject_cast<QColorDialog*>(Modal);
        // A modal window of another kind is closed at once, since leaving it open would keep the
        // click below from returning.
        if (!Dialog) {
            Modal->close();
            return;
        }
        // Has to be read before the next line replaces the dialog's current colour with Choose.
        OpenedWith = Dialog->currentColor();
        Dialog->setCurrentColor(Choose);
        Confirm ? Dialog->accept() : Dialog->reject();
    });
    Window.Click(Swatch);
    // Only a warning: this helper returns a value, so the failure itself comes from the caller's
    // comparisons of the returned colour or of the swatches.
    if (Probe.Count() != 1)
        qWarning("the colour dialog did not open");
    return OpenedWith;
}

// Opens the file dialog with the File button, notes the name it offers, types Typed into its
// name box and confirms, or cancels when Typed is null.
QString WorkFileDialog(TWindow& Window, const QString& Typed) {
    // Null when no file dialog opened as well as when its name box was empty.
    QString Offered;
    TModalProbe Probe([&](QWidget* Modal) {
        auto* Dialog = qobject_cast<QFileDialog*>(Modal);
        if (!Dialog) {
            Modal->close();
            return;
        }
        // "fileNameEdit" is the object name inside Qt's own widget dialog, so this relies on that
        // dialog being used and not the platform's native one.
        auto* NameBox = Dialog->findChild<QLineEdit*>("fileNameEdit");
        // An empty box is reported as null, because joining it to the folder would look like an
        // offered path. A relative name is completed with the dialog's folder, while an absolute
        // one passes through filePath unchanged.
        Offered = NameBox->text().isEmpty() ? QString()
                                            : QDir(Dialog->directory()).filePath(NameBox->text());
        // Tests for null, not for empty: only a default-constructed QString cancels, and an empty
        // but non-null one would be typed and confirmed.
        if (Typed.isNull()) {
            Dialog->reject();
            return;
        }
        zentrova::test::FocusForTyping(NameBox);
        NameBox->setText(Typed);
        // As the dialog's own Open button does; QFileDialog hides accept() from callers.
        static_cast<QDialog*>(Dialog)->accept();
    });
    Window.Click("sbSelectFileName");
    if (Probe.Count() != 1)
        qWarning("the file dialog did not open");
    return Offered;
}

// An empty segment painted here byte by byte (fill, one-pixel frame), encoded and decoded: what
// a segment of those colours must look like after the same lossy round trip.
zentrova::test::TDecodedImage EmptySegmentLookingLike(QColor Fill, QColor Frame) {
    // Three bytes per pixel with no padding between rows: 196608 bytes. The size is fixed here
    // because Rows keeps pointers into this buffer, and growing it later would leave them
    // dangling.
    std::vector<std::uint8_t> Pixels(256 * 256 * 3);
    std::vector<const std::uint8_t*> Rows;
    for (int Y = 0; Y < 256; ++Y) {
        for (int X = 0; X < 256; ++X) {
            // The four edge tests are joined first and then choose the colour, so corners and
            // edges take Frame and the inner 254 by 254 pixels take Fill.
            const QColor& C = X == 0 || Y == 0 || X == 255 || Y == 255 ? Frame : Fill;
            // Pixel X = 2, Y = 1 starts at byte 3 * (256 + 2) = 774.
            std::uint8_t* Bgr = &Pixels[std::size_t(3 * (256 * Y + X))];
            // The encoder is fed blue first, while the decoded image is compared as red, green,
            // blue. Writing these in the other order would swap red and blue in the reference
            // image.
            Bgr[0] = std::uint8_t(C.blue());
            Bgr[1] = std::uint8_t(C.green());
            Bgr[2] = std::uint8_t(C.red());
        }
        Rows.push_back(&Pixels[std::size_t(3 * 256 * Y)]);
    }
    std::vector<std::uint8_t> Encoded;
    zentrova::EncodeJpegRows(256, 256, Rows.data(), Encoded);
    return zentrova::test::DecodeJpeg(std::string(Encoded.begin(), Encoded.end()));
}

// The largest difference of any channel of any pixel.
int WorstDifference(const zentrova::test::TDecodedImage& A,
                    const zentrova::test::TDecodedImage& B) {
    int Worst = 0;
    for (std::size_t K = 0; K < A.Rgb.size() && K < B.Rgb.size(); ++K)
        Worst = std::max(Worst, std::abs(int(A.Rgb[K]) - int(B.Rgb[K])));
    // Images of different size give 256, one more than two bytes can differ by, so no tolerance
    // can accept them. The loop stops at the shorter image and cannot read past either.
    return A.Rgb.size() == B.Rgb.size() ? Worst : 256;
}

// Notes the bar's Max and Position each time it is painted, until a modal box opens.
class TPaintRecorder : public QObject {
  public:
    // Pairs of maximum and value, in the order they were painted.
    std::vector<std::pair<int, int>> Painted;

  protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        // Painting done while a message box is up is left out, so the list holds only what was
        // shown while the pass was still running.
        if (Event->type() == QEvent::Paint && !QApplication::activeModalWidget()) {
            // The cast is unchecked: install this filter on a progress bar only.
            auto* Bar = static_cast<QProgressBar*>(Watched);
            const std::pair Now{Bar->maximum(), Bar->value()};
            // Compares with the last entry alone. Repeated paints of one state collapse into one,
            // yet a state that returns later is noted again, as {2, 2} is at both ends of a second
            // pass.
            if (Painted.empty() || Painted.back() != Now)
                Painted.push_back(Now);
        }
        // Lets the event through, so the bar still paints itself.
        return false;
    }
};

} // namespace

// Qt Test runs the private slots as cases. A slot with a _data partner runs once for each row, and
// QFETCH picks the columns by name and type, so both must match the addColumn calls.
class TMainWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void ComponentsAreBuiltAsLaidOut_data() {
        QTest::addColumn<QString>("Name");
        QTest::addColumn<QString>("Class");
        QTest::addColumn<QRect>("Bounds");
        QTest::addColumn<QString>("Caption");
        QTest::addColumn<int>("FontPixels");
        QTest::addColumn<int>("Focus");
        const QString SpeedButton = "zentrova::TSpeedButton";
        const int NoFocus = Qt::NoFocus;
        // The two font heights in pixels. Components listed with the smaller one have no caption,
        // and it equals the window's own font size.
        const int Large = 13;
        const int Windows = 11;
        QTest::newRow("sbSelectFileName") << "sbSelectFileName" << SpeedButton
                                          << QRect(496, 8, 81, 25) << "File" << Large << NoFocus;
        QTest::newRow("Label1") << "Label1"
                                << "QLabel" << QRect(8, 56, 105, 16) << "Segment 256x256" << Large
                                << NoFocus;
        QTest::newRow("Bevel1") << "Bevel1"
                                << "zentrova::TBevel" << QRect(8, 40, 569, 17) << "" << Windows
                                << NoFocus;
        QTest::newRow("sbStart") << "sbStart" << SpeedButton << QRect(496, 48, 81, 25) << "Start"
                                 << Large << NoFocus;
        QTest::newRow("Label2") << "Label2"
                                << "QLabel" << QRect(8, 136, 75, 16) << "Output folder" << Large
                                << NoFocus;
        QTest::newRow("Label3") << "Label3"
                                << "QLabel" << QRect(128, 56, 129, 16) << "Empty segment color "
                                << Large << NoFocus;
        QTest::newRow("Label4") << "Label4"
                                << "QLabel" << QRect(288, 56, 172, 16)
                                << "Empty segment border color " << Large << NoFocus;
        // Each coloured label has the same rectangle as the button listed for it further down: the
        // label supplies the colour and the button takes the click.
        QTest::newRow("lbEmptySegmentColor")
            << "lbEmptySegmentColor"
            << "QLabel" << QRect(256, 56, 17, 17) << "" << Windows << NoFocus;
        QTest::newRow("lbEmptySegmentBorderColor")
            << "lbEmptySegmentBorderColor"
            << "QLabel" << QRect(459, 56, 17, 17) << "" << Windows << NoFocus;
        QTest::newRow("sbEmptySegmentColor") << "sbEmptySegmentColor" << SpeedButton
                                             << QRect(256, 56, 17, 17) << "" << Windows << NoFocus;
        QTest::newRow("sbEmptySegmentBorderColor")
            << "sbEmptySegmentBorderColor" << SpeedButton << QRect(459, 56, 17, 17) << "" << Windows
            << NoFocus;
        QTest::newRow("edBitmapFileName")
            << "edBitmapFileName"
            << "QLineEdit" << QRect(8, 8, 481, 24) << "" << Large << int(Qt::StrongFocus);
        QTest::newRow("ProgressBar")
            << "ProgressBar"
            << "QProgressBar" << QRect(8, 80, 569, 41) << "" << Windows << NoFocus;
    }
    void ComponentsAreBuiltAsLaidOut() {
        QFETCH(QString, Name);
        QFETCH(QString, Class);
        QFETCH(QRect, Bounds);
        QFETCH(QString, Caption);
        QFETCH(int, FontPixels);
        QFETCH(int, Focus);
        TWindow Window;
        // The temporary byte array lives until the end of this statement, which is long enough for
        // Get to read the name.
        QWidget* Component = Window.Get(Name.toLatin1().constData());
        // This is the name from the meta-object, namespace included, so a subclass without
        // Q_OBJECT would report its base class here.
        QCOMPARE(QString(Component->metaObject()->className()), Class);
        QCOMPARE(Component->geometry(), Bounds);
        QCOMPARE(CaptionOf(Component), Caption);
        QCOMPARE(Component->font().pixelSize(), FontPixels);
        QCOMPARE(int(Component->focusPolicy()), Focus);
        if (auto* Label = qobject_cast<QLabel*>(Component)) {
            // Without a filled background the palette colour of a swatch label would not be
            // painted.
            QVERIFY2(Label->autoFillBackground(), "labels are opaque");
            QVERIFY(Label->alignment() & Qt::AlignLeft);
        }
        // No caption may run under a neighbour such as a swatch.
        const QFontMetrics Metrics(Component->font());
        // Trailing spaces count towards the width. Label3, for example, starts at 128 and is 129
        // wide, so it ends where the swatch at 256 begins, and a wider caption would reach under
        // it.
        QVERIFY2(Metrics.horizontalAdvance(Caption) <= Bounds.width(),
                 qPrintable(
                     QString("caption is %1 pixels wide").arg(Metrics.horizontalAdvance(Caption))));
        QVERIFY(Metrics.height() <= Bounds.height());
    }

    void WindowIsAFixedDialogStyleFrame() {
        TWindow Window;
        QWidget& Form = Window.Form;
        QCOMPARE(Form.objectName(), QStringLiteral("fmZentrova"));
        QCOMPARE(Form.windowTitle(), QStringLiteral("Zentrova"));
        // Equal size, minimum and maximum are what stop the window from being resized.
        QCOMPARE(Form.size(), QSize(582, 167));
        QCOMPARE(Form.minimumSize(), QSize(582, 167));
        QCOMPARE(Form.maximumSize(), QSize(582, 167));
        const Qt::WindowFlags Flags = Form.windowFlags();
        QVERIFY(Flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(Flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(Flags & Qt::WindowMaximizeButtonHint));
        QCOMPARE(Form.font().pixelSize(), 11);
        // QFontInfo reports the font actually in use, not the one asked for, so this fails when
        // the family is not installed and another is substituted.
        QCOMPARE(QFontInfo(Form.font()).family(), QStringLiteral("Liberation Sans"));
        const QPoint ScreenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
        // Allows two pixels in total across both axes, because the centres are whole numbers and
        // may be rounded. The window is not shown here, so its position has to be set during
        // construction.
        QVERIFY((Form.geometry().center() - ScreenCentre).manhattanLength() <= 2);
    }

    void ComponentsAreCreatedInLayoutOrder() {
        TWindow Window;
        QStringList Order;
        // children() lists objects in creation order as long as nothing is raised or lowered.
        // Unnamed helper objects are skipped, and the two dialogs count because they are children
        // too.
        for (QObject* Child : Window.Form.children())
            if (!Child->objectName().isEmpty())
                Order << Child->objectName();
        QCOMPARE(Order, (QStringList{"sbSelectFileName", "Label1", "Bevel1", "sbStart", "Label2",
                                     "Label3", "Label4", "lbEmptySegmentColor",
                                     "lbEmptySegmentBorderColor", "sbEmptySegmentColor",
                                     "sbEmptySegmentBorderColor", "edBitmapFileName", "ProgressBar",
                                     "edOutputFolder", "OpenDialog", "ColorDialog"}));
        // The clickable swatch lies over its coloured label.
        QCOMPARE(Window.Form.childAt(264, 64), Window.Get("sbEmptySegmentColor"));
        // The same for the border swatch, 459 + 8 = 467.
        QCOMPARE(Window.Form.childAt(467, 64), Window.Get("sbEmptySegmentBorderColor"));
    }

    void StartsWithSilverSwatchesAndAnUnmadeOutputFolder() {
        TWindow Window;
        QCOMPARE(Window.Get<QLineEdit>("edBitmapFileName")->text(), QString());
        QCOMPARE(Window.SwatchColor("lbEmptySegmentColor"), Silver);
        QCOMPARE(Window.SwatchColor("lbEmptySegmentBorderColor"), Silver);
        auto* Bar = Window.Get<QProgressBar>("ProgressBar");
        QCOMPARE(Bar->minimum(), 0);
        QCOMPARE(Bar->maximum(), 100);
        QCOMPARE(Bar->value(), 0);
        QCOMPARE(Bar->orientation(), Qt::Horizontal);
        QCOMPARE(Window.Get<QLineEdit>("edOutputFolder")->text(),
                 QString::fromStdString(Window.Temp / "Output/Tiles1"));
        // The folder's name is already on show, but nothing has been created on disk.
        QVERIFY(ListFolder(Window.Temp.Path()).empty());
    }

    void EditBoxesAreReadOnlyButSelectableAndTabStops() {
        TWindow Window;
        Window.Show();
        // Exposure is not enough for this case: keyboard focus and Tab work only in the active
        // window.
        QVERIFY(QTest::qWaitForWindowActive(&Window.Form));
        auto* FileName = Window.Get<QLineEdit>("edBitmapFileName");
        auto* OutputFolder = Window.Get<QLineEdit>("edOutputFolder");
        const QString Folder = OutputFolder->text();

        OutputFolder->setFocus();
        // Neither typed letters nor Backspace may change the text; both are tried because one adds
        // and the other deletes.
        QTest::keyClicks(OutputFolder, "typed");
        QTest::keyClick(OutputFolder, Qt::Key_Backspace);
        QCOMPARE(OutputFolder->text(), Folder);
        // Select all, then copy, proves that a read-only box can still hand out its text.
        QTest::keyClick(OutputFolder, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(OutputFolder, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), Folder);

        QTest::keyClick(OutputFolder, Qt::Key_Tab);
        // These two boxes are the only Tab stops, so one Tab from the last wraps round to the
        // first and the next leads back.
        QCOMPARE(QApplication::focusWidget(), FileName);
        QTest::keyClick(FileName, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), OutputFolder);
    }

    void FlatSwatchButtonShowsTheLabelAtRestAndAnEdgeUnderTheMouse() {
        TWindow Window;
        Window.Show();
        auto* Button = Window.Get<QAbstractButton>("sbEmptySegmentColor");
        const QPoint Corner(256, 56); // top-left pixel of the swatch, in the window
        const QPoint Centre(264, 64);
        // Takes a new picture of the whole window at each call, so every reading shows the state
        // of that moment. Coordinates are those of the window, not of the button.
        auto Pixel = [&](QPoint At) { return Window.Form.grab().toImage().pixelColor(At); };
        QCOMPARE(Pixel(Corner), Silver);
        QCOMPARE(Pixel(Centre), Silver);

        QTest::mouseMove(Button);
        // The hover state arrives with events after the move, hence the retry instead of a single
        // check.
        QTRY_VERIFY(Button->underMouse());
        const QColor Raised = Pixel(Corner);
        QVERIFY(Raised != Silver);
        // Only the edge may change: the centre keeps showing the label's silver through the flat
        // button.
        QCOMPARE(Pixel(Centre), Silver);

        // Sets the pressed look without a click, so no colour dialog opens and blocks the case.
        Button->setDown(true);
        const QColor Sunken = Pixel(Corner);
        QVERIFY(Sunken != Silver);
        QVERIFY(Sunken != Raised);
        QCOMPARE(Pixel(Centre), Silver);
    }

    // Names of files and folders that do not exist must come back exactly as typed, and "picture"
    // must not gain an extension.
    void FileDialogHandsBackTheTypedName_data() {
        QTest::addColumn<QString>("Typed");
        QTest::newRow("existing bitmap") << "picture.bmp";
        QTest::newRow("missing file") << "missing.bmp";
        QTest::newRow("missing folder") << "no-such-folder/missing.bmp";
        QTest::newRow("no extension") << "picture";
    }
    void FileDialogHandsBackTheTypedName() {
        QFETCH(QString, Typed);
        TWindow Window;
        Window.Show();
        zentrova::test::WriteBmp(Window.Temp / "picture.bmp", {});
        const QString Path = QString::fromStdString(Window.Temp / Typed.toStdString());

        // Nothing was chosen before, so the first dialog offers no name.
        QCOMPARE(WorkFileDialog(Window, Path), QString());
        auto* FileName = Window.Get<QLineEdit>("edBitmapFileName");
        QCOMPARE(FileName->text(), Path);

        // Offered again next time; cancelling changes nothing.
        QCOMPARE(WorkFileDialog(Window, QString()), Path);
        QCOMPARE(FileName->text(), Path);
    }

    // Qt keeps its dialogs' history, last folder and sidebar in QtProject.conf; the window
    // neither reads it nor writes it, whether it is there or not.
    void FileDialogLeavesQtsSettingsAsFound_data() {
        QTest::addColumn<bool>("Present");
        QTest::newRow("absent") << false;
        QTest::newRow("present") << true;
    }
    void FileDialogLeavesQtsSettingsAsFound() {
        QFETCH(bool, Present);
        // This suite's own configuration folder (see ZENTROVA_UI_TEST_MAIN).
        const QString Conf = QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + "/QtProject.conf";
        // Starts both rows from a known state, because another case or row may have left the file
        // behind.
        QFile::remove(Conf);
        TTempDir Elsewhere;
        const QByteArray ElsewhereUrl =
            QUrl::fromLocalFile(QString::fromStdString(Elsewhere.Path())).toEncoded();
        // The same folder is put into the history, the last visited place and the sidebar, so
        // picking up any of the three shows in the checks below.
        const QByteArray Saved = "[FileDialog]\nhistory=" + ElsewhereUrl +
                                 "\nlastVisited=" + ElsewhereUrl + "\nshortcuts=" + ElsewhereUrl +
                                 "\nviewMode=Detail\n\n[Qt]\ncustomColors\\0=4278650889\n";
        if (Present) {
            QFile File(Conf);
            QVERIFY(File.open(QIODevice::WriteOnly) && File.write(Saved) == Saved.size());
        }
        {
            TWindow Window;
            Window.Show();
            const QString Source = QString::fromStdString(Window.Temp / "source.bmp");
            zentrova::test::WriteBmp(Source.toStdString(), {});
            QString OpenedIn;
            QStringList Remembered;
            TModalProbe Probe([&](QWidget* Modal) {
                auto* Dialog = qobject_cast<QFileDialog*>(Modal);
                OpenedIn = Dialog->directory().absolutePath();
                Remembered = Dialog->history();
                // Sidebar folders join the history in one list, so a single search covers both.
                for (const QUrl& Place : Dialog->sidebarUrls())
                    Remembered << Place.toLocalFile();
                Dialog->findChild<QLineEdit*>("fileNameEdit")->setText(Source);
                static_cast<QDialog*>(Dialog)->accept();
            });
            Window.Click("sbSelectFileName");
            QCOMPARE(Probe.Count(), 1);
            QCOMPARE(Window.Get<QLineEdit>("edBitmapFileName")->text(), Source);
            const QString ElsewherePath = QString::fromStdString(Elsewhere.Path());
            // In the "absent" row these two checks hold by themselves; they carry weight when the
            // file names the folder.
            QVERIFY(OpenedIn != ElsewherePath);
            QVERIFY2(!Remembered.contains(ElsewherePath), qPrintable(Remembered.join(' ')));
            // Confirms a colour too, so the colour dialog also gets its chance to touch the
            // settings.
            WorkColorDialog(Window, "sbEmptySegmentColor", QColor(1, 2, 3), true);
        } // the dialogs go with the window: Qt's own would save their state now
        if (Present) {
            QFile File(Conf);
            QVERIFY(File.open(QIODevice::ReadOnly));
            // Compared byte for byte, so even a rewrite with the same meaning but another layout
            // fails.
            QCOMPARE(File.readAll(), Saved);
        } else {
            QVERIFY(!QFile::exists(Conf));
        }
    }

    void FileDialogListsBitmapsFirstThenEverySupportedImage() {
        TWindow Window;
        auto* Dialog = Window.Get<QFileDialog>("OpenDialog");
        QCOMPARE(Dialog->nameFilters(),
                 (QStringList{"bitmaps (*.bmp)",
                              "all supported images (*.bmp *.tif *.tiff *.jpg *.jpeg *.png *.jp2 "
                              "*.j2k *.j2c *.jpc *.BMP *.TIF *.TIFF *.JPG *.JPEG *.PNG *.JP2 "
                              "*.J2K *.J2C *.JPC)"}));
        // Shown without its pattern, as the dialog hides every filter's details.
        QCOMPARE(Dialog->selectedNameFilter(), QString("bitmaps"));
        QVERIFY(Dialog->testOption(QFileDialog::HideNameFilterDetails));
        // With no default suffix a name typed without an extension stays as it is.
        QCOMPARE(Dialog->defaultSuffix(), QString());
    }

    void ColorDialogRemembersTheLastConfirmedColourForBothSwatches() {
        TWindow Window;
        Window.Show();
        const QColor Red(255, 0, 0);
        const QColor Green(0, 128, 0);

        // The first opening shows black and not the silver of the swatch: the dialog starts from
        // its own last colour.
        QCOMPARE(WorkColorDialog(Window, "sbEmptySegmentColor", Red, true), QColor(Qt::black));
        QCOMPARE(Window.SwatchColor("lbEmptySegmentColor"), Red);
        QCOMPARE(Window.SwatchColor("lbEmptySegmentBorderColor"), Silver);

        // Opens with the red confirmed for the other swatch, which shows that both share one
        // memory. The green is then cancelled.
        QCOMPARE(WorkColorDialog(Window, "sbEmptySegmentBorderColor", Green, false), Red);
        QCOMPARE(Window.SwatchColor("lbEmptySegmentBorderColor"), Silver);

        // Red again, so the cancelled green was not remembered.
        QCOMPARE(WorkColorDialog(Window, "sbEmptySegmentBorderColor", Green, true), Red);
        QCOMPARE(Window.SwatchColor("lbEmptySegmentBorderColor"), Green);
        QCOMPARE(Window.SwatchColor("lbEmptySegmentColor"), Red);

        // The green confirmed for the border is offered to the fill swatch, and cancelling leaves
        // that one red.
        QCOMPARE(WorkColorDialog(Window, "sbEmptySegmentColor", Red, false), Green);
        QCOMPARE(Window.SwatchColor("lbEmptySegmentColor"), Red);
    }

    void ColorDialogKeepsCustomColoursOnlyWhenConfirmedAndForTheRunOnly() {
        // As if Qt had loaded a custom colour of an earlier run from its settings.
        const QColor Saved(7, 8, 9);
        // Custom colours are static in QColorDialog, so this must be set before the window is
        // built for the window to find it.
        QColorDialog::setCustomColor(0, Saved);
        // Held in an optional so that the window can be destroyed in the middle of the case and
        // the colours read afterwards.
        std::optional<TWindow> Window(std::in_place);
        Window->Show();
        const QColor Before = QColorDialog::customColor(0);
        // Building and showing the window has replaced the earlier colour with white.
        QCOMPARE(Before, QColor(Qt::white));
        const QColor Custom(1, 2, 3);
        auto DefineCustomColour = [&](bool Confirm) {
            TModalProbe Probe([&](QWidget* Modal) {
                // Changes the slot while the dialog is open, as a user defining a custom colour
                // would, so confirming or cancelling decides whether it stays.
                QColorDialog::setCustomColor(0, Custom);
                Confirm ? static_cast<QDialog*>(Modal)->accept()
                        : static_cast<QDialog*>(Modal)->reject();
            });
            Window->Click("sbEmptySegmentColor");
            return Probe.Count();
        };
        QCOMPARE(DefineCustomColour(false), 1);
        // Cancelling puts back white, the value from before the dialog opened, and not the colour
        // of the earlier run.
        QCOMPARE(QColorDialog::customColor(0), Before);
        QCOMPARE(DefineCustomColour(true), 1);
        QCOMPARE(QColorDialog::customColor(0), Custom);
        Window.reset();
        QCOMPARE(QColorDialog::customColor(0), Saved); // what Qt saves is what it had loaded
    }

    void StartFailureShowsTheErrorAndLeavesEverythingAsItWas_data() {
        QTest::addColumn<QString>("FileName");
        // Zero means that no bitmap is written for the row.
        QTest::addColumn<int>("BitCount");
        QTest::addColumn<QString>("Shown");
        QTest::newRow("no file chosen")
            << "" << 0 << "Cannot open file \"\". No such file or directory.";
        QTest::newRow("missing file")
            << "missing.bmp" << 0 << "Cannot open file \"%1\". No such file or directory.";
        QTest::newRow("8-bit bitmap") << "eight.bmp" << 8 << "Only 24 bit bitmap is supported.";
    }
    void StartFailureShowsTheErrorAndLeavesEverythingAsItWas() {
        QFETCH(QString, FileName);
        QFETCH(int, BitCount);
        QFETCH(QString, Shown);
        TWindow Window;
        Window.Show();
        // Stays empty in the first row, which is why that message names a file between empty
        // quotes.
        QString Path;
        if (!FileName.isEmpty())
            Path = QString::fromStdString(Window.Temp / FileName.toStdString());
        if (BitCount != 0)
            zentrova::test::WriteBmp(
                Path.toStdString(), {.Width = 4, .Height = 4, .BitCount = std::uint16_t(BitCount)});
        // Puts the name straight into the box. It is read-only for typing only, so setText still
        // works, and no file dialog is needed.
        Window.Get<QLineEdit>("edBitmapFileName")->setText(Path);
        // Taken after the test bitmap is written, so that file does not count as a change.
        const auto EntriesBefore = ListFolder(Window.Temp.Path());

        TBoxProbe Box;
        Window.Click("sbStart");
        const auto& Seen = Box.Seen();
        QCOMPARE(Seen.Count, 1);
        // "%1" stands for the full path. arg() is called only when the marker is present, since it
        // warns when there is nothing to replace.
        QCOMPARE(Seen.Text, Shown.contains("%1") ? Shown.arg(Path) : Shown);
        QCOMPARE(Seen.Icon, QMessageBox::Critical);
        // A failed start must not even create the output folder.
        QCOMPARE(ListFolder(Window.Temp.Path()), EntriesBefore);
        auto* Bar = Window.Get<QProgressBar>("ProgressBar");
        // The bar keeps its start-up range and position, so the failure comes before the range is
        // set for a pass.
        QCOMPARE(Bar->maximum(), 100);
        QCOMPARE(Bar->value(), 0);
        QCOMPARE(Window.Get<QLineEdit>("edBitmapFileName")->text(), Path);
    }

    void StartRunsAPassWithTheChosenFileAndColours() {
        TWindow Window;
        Window.Show();
        const std::string Source = Window.Temp / "source.bmp";
        // Both sides exceed 256, so one segment is not enough and the pass makes a 2 by 2 grid,
        // the four names listed below.
        zentrova::test::WriteBmp(Source, {.Width = 300, .Height = 260});
        QCOMPARE(WorkFileDialog(Window, QString::fromStdString(Source)), QString());
        const QColor White(255, 255, 255);
        WorkColorDialog(Window, "sbEmptySegmentColor", White, true);
        WorkColorDialog(Window, "sbEmptySegmentBorderColor", QColor(Qt::black), true);
        auto* Bar = Window.Get<QProgressBar>("ProgressBar");
        TPaintRecorder Painted;
        Bar->installEventFilter(&Painted);
        const std::string Folder = Window.Temp / "Output/Tiles1";
        const std::vector<std::string> Segments{"Segment_1_0_0.jpg", "Segment_1_0_1.jpg",
                                                "Segment_1_1_0.jpg", "Segment_1_1_1.jpg"};
        const QString Completion = "Bitmap was divided successfully\n\"Size power of 2\" = 1 "
                                   "(remember this number for a segmented image generation).";

        // The second pass runs with nothing changed and must end with the same four files in the
        // same folder.
        for (int Pass = 1; Pass <= 2; ++Pass) {
            // The recorder stays installed across both passes, so its list is emptied before each.
            Painted.Painted.clear();
            // Built anew in each round, so Count is 1 for each pass and not a running total.
            TBoxProbe Box;
            Window.Click("sbStart");
            QCOMPARE(Box.Seen().Count, 1);
            QCOMPARE(Box.Seen().Text, Completion);
            QCOMPARE(Box.Seen().Icon, QMessageBox::NoIcon);
            QCOMPARE(ListFolder(Folder), Segments);
            QCOMPARE(Bar->maximum(), 2);
            QCOMPARE(Bar->value(), 2);
            // Each step reached the screen while the pass was still running; the second pass
            // starts from the full bar of the first.
            using TSteps = std::vector<std::pair<int, int>>;
            const TSteps Steps =
                Pass == 1 ? TSteps{{2, 0}, {2, 1}, {2, 2}} : TSteps{{2, 2}, {2, 0}, {2, 1}, {2, 2}};
            QCOMPARE(Painted.Painted, Steps);
            QCOMPARE(Window.Get<QLineEdit>("edOutputFolder")->text(),
                     QString::fromStdString(Folder));
        }

        // The blank cell shows the chosen fill inside the chosen frame.
        const auto Blank =
            zentrova::test::DecodeJpeg(zentrova::test::ReadFile(Folder + "/Segment_1_1_1.jpg"));
        QCOMPARE(Blank.Width, 256);
        // Index 1 is green. Column 128 is deep in the fill and column 0 is on the frame. The
        // limits, 240 for white and 80 for black, are loose because JPEG blurs a frame one pixel
        // wide.
        QVERIFY(Blank.Pixel(128, 128)[1] > 240);
        QVERIFY(Blank.Pixel(0, 128)[1] < 80);
    }

    // A later pass with another bitmap and colours whose channels all differ: it writes into the
    // folder shown since start-up, next to the first pass's segments, and every channel of the
    // chosen colours reaches the segments in its place.
    void LaterPassUsesTheShownFolderAndTheChosenColours() {
        TWindow Window;
        Window.Show();
        const QString Shown = Window.Get<QLineEdit>("edOutputFolder")->text();
        const std::string Folder = Window.Temp / "Output/Tiles1";
        QCOMPARE(Shown, QString::fromStdString(Folder));
        const QColor Fill(0x10, 0x20, 0x30), Frame(0xC0, 0x80, 0x40);
        const struct {
            std::string Source;
            int Width, Height;
            // The first pass runs with the silver swatches, so the colours can only come from the
            // choice made before the second.
            bool ChooseColours;
        } Passes[] = {{"first.bmp", 300, 260, false}, {"second.bmp", 600, 300, true}};
        for (const auto& Pass : Passes) {
            const std::string Source = Window.Temp / Pass.Source;
            zentrova::test::WriteBmp(Source, {.Width = Pass.Width, .Height = Pass.Height});
            WorkFileDialog(Window, QString::fromStdString(Source));
            QCOMPARE(Window.Get<QLineEdit>("edBitmapFileName")->text(),
                     QString::fromStdString(Source));
            if (Pass.ChooseColours) {
                WorkColorDialog(Window, "sbEmptySegmentColor", Fill, true);
                WorkColorDialog(Window, "sbEmptySegmentBorderColor", Frame, true);
            }
            TBoxProbe Box;
            Window.Click("sbStart");
            QCOMPARE(Box.Seen().Count, 1);
            // The folder exists after the first pass, yet the window must not move on to another
            // one.
            QCOMPARE(Window.Get<QLineEdit>("edOutputFolder")->text(), Shown);
        }
        QCOMPARE(ListFolder(Window.Temp / "Output"), std::vector<std::string>{"Tiles1"});
        const auto Files = ListFolder(Folder);
        // rfind with position 0 looks at the start of the name only, so this is a prefix test.
        QCOMPARE(
            std::count_if(Files.begin(), Files.end(),
                          [](const std::string& Name) { return Name.rfind("Segment_1_", 0) == 0; }),
            4);
        // 600 pixels do not fit into two segments, 2 * 256 = 512, so the grid grows to 4 by 4 and
        // the names carry a 2.
        QCOMPARE(
            std::count_if(Files.begin(), Files.end(),
                          [](const std::string& Name) { return Name.rfind("Segment_2_", 0) == 0; }),
            16);
        // 4 + 16 = 20 proves that the second pass removed nothing and that no other file is there.
        QCOMPARE(Files.size(), std::size_t(20));

        const auto Blank =
            zentrova::test::DecodeJpeg(zentrova::test::ReadFile(Folder + "/Segment_2_3_3.jpg"));
        const std::uint8_t* Inside = Blank.Pixel(128, 128);
        // The fill channels are 16, 32 and 48, at least 16 apart, so a swapped pair misses the
        // tolerance of 3 by far.
        for (int Channel = 0; Channel < 3; ++Channel)
            QVERIFY2(std::abs(Inside[Channel] - std::array{0x10, 0x20, 0x30}[Channel]) <= 3,
                     qPrintable(QString("channel %1 is %2").arg(Channel).arg(Inside[Channel])));
        // Compares the whole segment, frame included, with one painted by the helper, which also
        // catches a frame that is too thick or on the wrong edge.
        QVERIFY(WorstDifference(Blank, EmptySegmentLookingLike(Fill, Frame)) <= 3);
    }
};

ZENTROVA_UI_TEST_MAIN(TMainWindowTest)
#include "main_window_test.moc"
