// The one entry point of the windows' library: the front end loads it only
// when it is about to show windows, so that a run on the console never pays
// for loading Qt.
#include "ui/QtFrontEnd.h"

#include <QApplication>

extern "C" qr::ui::TFrontEnd* QrCreateQtFrontEnd(int* argc, char** argv) {
    // QApplication keeps references to argc and argv: both outlive it, as
    // they belong to main().
    return new qr::ui::TQtFrontEnd(std::make_unique<QApplication>(*argc, argv));
}
