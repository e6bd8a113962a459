// TfmZentrova: the main window, fmZentrova. Its controls hold the user's choices (the source
// file name, the empty segment colour and the border colour) and, fixed once by FormCreate,
// the output folder, which the first pass claims for this window alone; a click on Start hands
// them to one division pass, which drives the progress bar and ends in the completion message.
// The handlers check nothing: a failure leaves them as an exception and reaches the
// application's error display. While a pass runs the window handles no input but still answers
// the desktop and repaints. User-interface thread only.
#pragma once

#include "color.h"
#include "output_folder.h"

#include <QWidget>

#include <QString>

#include <functional>
#include <string>

class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace zentrova {

class TBevel;
class TColorDialog;
class TSpeedButton;

class TfmZentrova : public QWidget {
    Q_OBJECT

  public:
    // ChooseOutputFolder gives this run's output folder; FormCreate asks it once.
    explicit TfmZentrova(std::function<std::string()> ChooseOutputFolder = NextOutputFolder);

    void FormCreate();
    void sbSelectFileNameClick();
    void sbEmptySegmentColorClick();
    void sbEmptySegmentBorderColorClick();
    void sbStartClick();

    // One pass with this window's progress bar, the plain message box and JPEG segment files.
    void DivideBitmap(const std::string& FileName, int SegmentSize, TColor EmptyColor,
                      TColor BorderColor, const std::string& OutputFolder);

  protected:
    void moveEvent(QMoveEvent* Event) override;

  private:
    void CentreFrameOnScreen();
    void CreateComponents();
    void ConnectHandlers();
    void OnClick(TSpeedButton* Button, void (TfmZentrova::*Handler)());
    void PickSwatchColor(QLabel* Swatch);
    std::string MakeOutputFolder(const std::string& Folder);

    QLineEdit* edBitmapFileName = nullptr;
    TSpeedButton* sbSelectFileName = nullptr;
    QLabel* Label1 = nullptr;
    TBevel* Bevel1 = nullptr;
    TSpeedButton* sbStart = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QFileDialog* OpenDialog = nullptr;
    QLineEdit* edOutputFolder = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* lbEmptySegmentColor = nullptr;
    QLabel* lbEmptySegmentBorderColor = nullptr;
    TSpeedButton* sbEmptySegmentColor = nullptr;
    TSpeedButton* sbEmptySegmentBorderColor = nullptr;
    TColorDialog* ColorDialog = nullptr;
    std::string FOutputFolder;
    bool FOutputFolderClaimed = false;
    std::function<std::string()> FChooseOutputFolder;
    // The file dialog's last confirmed choice, a full path, offered when it opens again.
    QString FOpenDialogFileName;
    // Set once the window has been centred by the frame its window manager gave it.
    bool FFrameCentred = false;
};

} // namespace zentrova
