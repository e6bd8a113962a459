// The program entry: the application object, the main window, the message loop. Reads no
// arguments and ends with exit code 0.
#include "application.h"
#include "unitZentrova.h"

int main(int, char** argv) {
    // Qt is shown only the program's own name, so no option on the command line changes it.
    int OwnNameOnly = 1;
    zentrova::TApplication Application(OwnNameOnly, argv);
    zentrova::TfmZentrova fmZentrova;
    fmZentrova.show();
    Application.exec();
    return 0;
}
