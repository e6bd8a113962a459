// TColorDialog: a modal colour chooser that remembers one colour. Execute opens it with the
// colour of the last confirmed choice, black until there is one, whatever the caller shows.
// OK keeps the chosen plain RGB colour and the custom colours the user defined; Cancel keeps
// neither. User-interface thread only.
#pragma once

#include "color.h"

#include <QColorDialog>

namespace zentrova {

class TColorDialog : public QColorDialog {
    Q_OBJECT

  public:
    explicit TColorDialog(QWidget* Parent = nullptr);

    TColor Color() const { return FColor; }
    // True when the user confirmed a colour.
    bool Execute();

  private:
    TColor FColor = clBlack;
};

} // namespace zentrova
