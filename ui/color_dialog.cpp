#include "color_dialog.h"

#include <array>

namespace zentrova {

namespace {

using TCustomColors = TColorDialog::TCustomColors;

TCustomColors CustomColors() {
    TCustomColors Colors;
    for (int Index = 0; Index < QColorDialog::customCount(); ++Index)
        Colors[Index] = QColorDialog::customColor(Index);
    return Colors;
}

void RestoreCustomColors(const TCustomColors& Colors) {
    // Only the slots that changed, so a dialog left alone marks nothing for Qt to save.
    for (int Index = 0; Index < QColorDialog::customCount(); ++Index)
        if (QColorDialog::customColor(Index) != Colors[Index])
            QColorDialog::setCustomColor(Index, Colors[Index]);
}

} // namespace

TColorDialog::TColorDialog(QWidget* Parent)
    : QColorDialog(Parent), FSettingsCustomColors(CustomColors()) {
    // Qt's own dialog on every desktop, so its behaviour does not depend on a platform theme.
    setOption(QColorDialog::DontUseNativeDialog);
    TCustomColors Unset;
    Unset.fill(Qt::white);
    RestoreCustomColors(Unset);
}

// Qt writes the custom colours to its settings when a colour dialog goes; it then writes back
// what it had read.
TColorDialog::~TColorDialog() {
    RestoreCustomColors(FSettingsCustomColors);
}

bool TColorDialog::Execute() {
    // QColorDialog's current colour follows the user's clicks even when they cancel, so the
    // remembered colour is set again on every opening.
    setCurrentColor(QColor(RedOf(FColor), GreenOf(FColor), BlueOf(FColor)));
    const TCustomColors Before = CustomColors();
    if (exec() != QDialog::Accepted) {
        RestoreCustomColors(Before);
        return false;
    }
    const QColor Chosen = selectedColor();
    FColor = RGB(Chosen.red(), Chosen.green(), Chosen.blue());
    return true;
}

} // namespace zentrova
