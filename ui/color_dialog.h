// TColorDialog: a modal colour chooser that remembers one colour. Execute opens it with the
// colour of the last confirmed choice, black until there is one, whatever the caller shows.
// OK keeps the chosen plain RGB colour and the custom colours the user defined; Cancel keeps
// neither. Custom colours last for the dialog's life only: they start unset, and what Qt had
// loaded from its settings is put back on destruction, so no run's choices are saved.
// User-interface thread only.
#pragma once

#include "color.h"

#include <QColorDialog>

#include <array>

namespace zentrova {

class TColorDialog : public QColorDialog {
    Q_OBJECT

  public:
    explicit TColorDialog(QWidget* Parent = nullptr);
    ~TColorDialog() override;

    TColor Color() const { return FColor; }
    // True when the user confirmed a colour.
    bool Execute();

    using TCustomColors = std::array<QColor, 16>;

  private:
    TColor FColor = clBlack;
    TCustomColors FSettingsCustomColors;
};

} // namespace zentrova
