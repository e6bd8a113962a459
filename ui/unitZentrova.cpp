#include "unitZentrova.h"

#include "application.h"
#include "bevel.h"
#include "color_dialog.h"
#include "division_pass.h"
#include "pass_event_pump.h"
#include "segment_writers.h"
#include "speed_button.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressBar>
#include <QScreen>

#include <algorithm>
#include <memory>

namespace zentrova {

namespace {

// Liberation Sans has the metrics of Arial, the nearest of the installed families to the
// bitmap sans serif this layout was drawn for, so every caption fits its place.
constexpr char FontFamily[] = "Liberation Sans";
constexpr int WindowFontPixels = 11;
constexpr int LargeFontPixels = 13;
constexpr TColor InitialSwatchColor = clSilver;
constexpr char SupportedImagesFilter[] =
    "all supported images (*.bmp *.tif *.tiff *.jpg *.jpeg *.png *.jp2 *.j2k *.j2c *.jpc *.BMP "
    "*.TIF *.TIFF *.JPG *.JPEG *.PNG *.JP2 *.J2K *.J2C *.JPC)";

// Every core encodes; the files still appear one by one in grid order.
std::unique_ptr<ISegmentSink> CreateSegmentSink() {
    return CreateSegmentWriter(DefaultWriterThreads());
}

QFont FontOfPixelHeight(int Pixels) {
    QFont Font(FontFamily);
    Font.setPixelSize(Pixels);
    return Font;
}

template <class TComponent>
TComponent* Place(QWidget* Parent, const char* Name, int Left, int Top, int Width, int Height) {
    auto* Component = new TComponent(Parent);
    Component->setObjectName(Name);
    Component->setGeometry(Left, Top, Width, Height);
    return Component;
}

TSpeedButton* CaptionedButton(TSpeedButton* Button, const QString& Caption) {
    Button->setText(Caption);
    Button->setFont(FontOfPixelHeight(LargeFontPixels));
    return Button;
}

// Labels are opaque: they fill their bounds with their colour before the text.
QLabel* OpaqueLabel(QLabel* Label, const QString& Caption) {
    Label->setText(Caption);
    Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label->setAutoFillBackground(true);
    if (!Caption.isEmpty())
        Label->setFont(FontOfPixelHeight(LargeFontPixels));
    return Label;
}

QLineEdit* ReadOnlyEdit(QLineEdit* Edit) {
    Edit->setReadOnly(true);
    Edit->setFont(FontOfPixelHeight(LargeFontPixels));
    return Edit;
}

void SetLabelColor(QLabel* Label, TColor Color) {
    QPalette Palette = Label->palette();
    Palette.setColor(QPalette::Window, QColor(RedOf(Color), GreenOf(Color), BlueOf(Color)));
    Label->setPalette(Palette);
}

TColor LabelColor(const QLabel* Label) {
    const QColor Color = Label->palette().color(QPalette::Window);
    return RGB(Color.red(), Color.green(), Color.blue());
}

// The pass runs on the user-interface thread from start to end, and Qt paints only from its
// event loop. So every change is painted at once with repaint(), which draws and flushes the
// bar without handling any other event, and the bar keeps up however long a grid row takes.
class TProgressBarView final : public IProgressBar {
  public:
    explicit TProgressBarView(QProgressBar& Bar) : FBar(Bar) {}

    int Max() const override { return FBar.maximum(); }
    void SetMax(int Value) override {
        // QProgressBar empties itself when its value falls outside a new range; the position
        // is kept instead, measured against the new Max and limited by it.
        const int Position = FBar.value();
        FBar.setMaximum(Value);
        FBar.setValue(std::min(Position, Value));
        FBar.repaint();
    }
    void SetPosition(int Value) override {
        FBar.setValue(Value);
        FBar.repaint();
    }

  private:
    QProgressBar& FBar;
};

// Pumps the window's events after every cell: a cell takes milliseconds however large the
// source, where a grid row of a huge one takes seconds.
class TPumpingSink final : public ISegmentSink {
  public:
    TPumpingSink(std::unique_ptr<ISegmentSink> Sink, TPassEventPump& Pump)
        : FSink(std::move(Sink)), FPump(Pump) {}

    void WriteSegment(const TTileBitmap& Tile, const std::string& FileName,
                      const TGridCell& Cell) override {
        FSink->WriteSegment(Tile, FileName, Cell);
        FPump.Pump();
    }
    void Flush() override { FSink->Flush(); }
    TTileBitmap* LendTile(int Size, TColor EmptyColor, TColor BorderColor) override {
        return FSink->LendTile(Size, EmptyColor, BorderColor);
    }
    bool WriteSegmentToPaint(const TCellPaint& Paint, const std::string& FileName,
                             const TGridCell& Cell) override {
        if (!FSink->WriteSegmentToPaint(Paint, FileName, Cell))
            return false;
        FPump.Pump();
        return true;
    }

  private:
    std::unique_ptr<ISegmentSink> FSink;
    TPassEventPump& FPump;
};

class TPlainMessageBox final : public IMessageBox {
  public:
    void ShowMessage(const std::string& Text) override {
        TApplication::Instance().ShowMessage(QString::fromStdString(Text));
    }
};

} // namespace

TfmZentrova::TfmZentrova(std::function<std::string()> ChooseOutputFolder)
    : FChooseOutputFolder(std::move(ChooseOutputFolder)) {
    setObjectName("fmZentrova");
    setWindowTitle("Zentrova");
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(582, 167);
    setFont(FontOfPixelHeight(WindowFontPixels));
    CreateComponents();
    ConnectHandlers();
    CentreFrameOnScreen();
    TApplication::Instance().Dispatch([this] { FormCreate(); });
}

// move() places the frame's top-left corner. Before the window manager has framed the window
// its frame is its client area; once the frame is known (see moveEvent) the window is centred
// again by its real frame.
void TfmZentrova::CentreFrameOnScreen() {
    QRect Frame(QPoint(), frameGeometry().size());
    Frame.moveCenter(screen()->availableGeometry().center());
    move(Frame.topLeft());
}

void TfmZentrova::moveEvent(QMoveEvent* Event) {
    QWidget::moveEvent(Event);
    if (!FFrameCentred && frameGeometry().size() != size()) {
        FFrameCentred = true;
        CentreFrameOnScreen();
    }
}

// In this order: of two overlapping components the later lies on top and gets the mouse.
void TfmZentrova::CreateComponents() {
    sbSelectFileName =
        CaptionedButton(Place<TSpeedButton>(this, "sbSelectFileName", 496, 8, 81, 25), "File");
    Label1 = OpaqueLabel(Place<QLabel>(this, "Label1", 8, 56, 105, 16), "Segment 256x256");
    Bevel1 = Place<TBevel>(this, "Bevel1", 8, 40, 569, 17);
    sbStart = CaptionedButton(Place<TSpeedButton>(this, "sbStart", 496, 48, 81, 25), "Start");
    Label2 = OpaqueLabel(Place<QLabel>(this, "Label2", 8, 136, 75, 16), "Output folder");
    Label3 = OpaqueLabel(Place<QLabel>(this, "Label3", 128, 56, 129, 16), "Empty segment color ");
    Label4 =
        OpaqueLabel(Place<QLabel>(this, "Label4", 288, 56, 172, 16), "Empty segment border color ");
    lbEmptySegmentColor =
        OpaqueLabel(Place<QLabel>(this, "lbEmptySegmentColor", 256, 56, 17, 17), QString());
    SetLabelColor(lbEmptySegmentColor, InitialSwatchColor);
    lbEmptySegmentBorderColor =
        OpaqueLabel(Place<QLabel>(this, "lbEmptySegmentBorderColor", 459, 56, 17, 17), QString());
    SetLabelColor(lbEmptySegmentBorderColor, InitialSwatchColor);
    sbEmptySegmentColor = Place<TSpeedButton>(this, "sbEmptySegmentColor", 256, 56, 17, 17);
    sbEmptySegmentColor->SetFlat(true);
    sbEmptySegmentBorderColor =
        Place<TSpeedButton>(this, "sbEmptySegmentBorderColor", 459, 56, 17, 17);
    sbEmptySegmentBorderColor->SetFlat(true);
    edBitmapFileName = ReadOnlyEdit(Place<QLineEdit>(this, "edBitmapFileName", 8, 8, 481, 24));
    ProgressBar = Place<QProgressBar>(this, "ProgressBar", 8, 80, 569, 41);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);
    edOutputFolder = ReadOnlyEdit(Place<QLineEdit>(this, "edOutputFolder", 88, 133, 489, 24));
    setTabOrder(edBitmapFileName, edOutputFolder);

    OpenDialog = new QFileDialog(this);
    OpenDialog->setObjectName("OpenDialog");
    // Qt's own dialog on every desktop: it hands back a typed name that does not exist, as
    // this window wants, whatever the platform's dialog would do.
    OpenDialog->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    OpenDialog->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog->setFileMode(QFileDialog::AnyFile);
    // Bitmaps stay the first entry, chosen at first; the second lists every format a pass reads.
    OpenDialog->setNameFilters({"bitmaps (*.bmp)", SupportedImagesFilter});
    OpenDialog->selectNameFilter("bitmaps (*.bmp)");
    ColorDialog = new TColorDialog(this);
    ColorDialog->setObjectName("ColorDialog");
}

void TfmZentrova::ConnectHandlers() {
    OnClick(sbSelectFileName, &TfmZentrova::sbSelectFileNameClick);
    OnClick(sbStart, &TfmZentrova::sbStartClick);
    OnClick(sbEmptySegmentColor, &TfmZentrova::sbEmptySegmentColorClick);
    OnClick(sbEmptySegmentBorderColor, &TfmZentrova::sbEmptySegmentBorderColorClick);
}

void TfmZentrova::OnClick(TSpeedButton* Button, void (TfmZentrova::*Handler)()) {
    connect(Button, &QAbstractButton::clicked, this, [this, Handler] {
        TApplication::Instance().Dispatch([this, Handler] { (this->*Handler)(); });
    });
}

void TfmZentrova::FormCreate() {
    FOutputFolder = FChooseOutputFolder();
    edOutputFolder->setText(QFile::decodeName(FOutputFolder.c_str()));
}

void TfmZentrova::sbSelectFileNameClick() {
    // Set every time: left to itself, Qt's dialog may reopen in another folder while it is still
    // reading the chosen one.
    if (!FOpenDialogFileName.isEmpty())
        OpenDialog->selectFile(FOpenDialogFileName);
    const int Result = OpenDialog->exec();
    // Enter in the name box closes Qt's dialog but can leave the name box's completion list on
    // the screen, where it would swallow the next click on this window.
    for (QCompleter* Completer : OpenDialog->findChildren<QCompleter*>())
        Completer->popup()->hide();
    if (Result == QDialog::Accepted) {
        FOpenDialogFileName = OpenDialog->selectedFiles().constFirst();
        edBitmapFileName->setText(FOpenDialogFileName);
    }
}

void TfmZentrova::sbEmptySegmentColorClick() {
    PickSwatchColor(lbEmptySegmentColor);
}

void TfmZentrova::sbEmptySegmentBorderColorClick() {
    PickSwatchColor(lbEmptySegmentBorderColor);
}

void TfmZentrova::PickSwatchColor(QLabel* Swatch) {
    if (ColorDialog->Execute())
        SetLabelColor(Swatch, ColorDialog->Color());
}

void TfmZentrova::sbStartClick() {
    constexpr int SegmentSize = 256;
    DivideBitmap(QFile::encodeName(edBitmapFileName->text()).toStdString(), SegmentSize,
                 LabelColor(lbEmptySegmentColor), LabelColor(lbEmptySegmentBorderColor),
                 FOutputFolder);
}

void TfmZentrova::DivideBitmap(const std::string& FileName, int SegmentSize, TColor EmptyColor,
                               TColor BorderColor, const std::string& OutputFolder) {
    TProgressBarView Progress(*ProgressBar);
    TPlainMessageBox MessageBox;
    // The pass stays on this thread, so the handler returns only when it has ended, and the bar
    // and the boxes need no hand-over from another thread; the pump answers the desktop in
    // between and lets no input through.
    TPassEventPump Pump;
    TPassServices Services{Progress, MessageBox, [&Pump] {
                               return std::make_unique<TPumpingSink>(CreateSegmentSink(), Pump);
                           }};
    Services.MakeOutputFolder = [this](const std::string& Folder) {
        return MakeOutputFolder(Folder);
    };
    zentrova::DivideBitmap(FileName, SegmentSize, EmptyColor, BorderColor, OutputFolder, Services);
}

// The folder shown since start-up is claimed by the first pass that reaches the disk; when
// another run has made it meanwhile, this window takes the next free one, shows it and keeps it.
// Any other folder is made as the pass would make it.
std::string TfmZentrova::MakeOutputFolder(const std::string& Folder) {
    if (FOutputFolderClaimed || Folder != FOutputFolder) {
        ForceDirectories(Folder);
        return Folder;
    }
    FOutputFolder = ClaimOutputFolder(Folder);
    FOutputFolderClaimed = true;
    edOutputFolder->setText(QFile::decodeName(FOutputFolder.c_str()));
    return FOutputFolder;
}

} // namespace zentrova
