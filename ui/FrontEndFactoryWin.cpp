/*
 * Gives the console front end whatever the environment says, and ignores the program's arguments.
 */
#include "ui/ConsoleFrontEnd.h"
#include "ui/FrontEndFactory.h"

namespace qr::ui {

TFrontEndKind ChooseFrontEnd() {
    return TFrontEndKind::Console;
}

std::unique_ptr<TFrontEnd> CreateFrontEnd(int&, char**) {
    return std::make_unique<TConsoleFrontEnd>();
}

} // namespace qr::ui
