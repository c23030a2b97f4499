#include "ui/ConsoleFrontEnd.h"
#include "ui/FrontEndFactory.h"
#include "ui/Win32FrontEnd.h"

#include <cstdlib>
#include <string_view>

namespace qr::ui {

// A Windows desktop always has windows: only QR_UI=console asks for the
// console (scripts, and the flows' tests under wine).
TFrontEndKind ChooseFrontEnd() {
    const char* ui = std::getenv("QR_UI");
    return ui != nullptr && std::string_view(ui) == "console" ? TFrontEndKind::Console
                                                              : TFrontEndKind::Win32;
}

std::unique_ptr<TFrontEnd> CreateFrontEnd(int&, char**) {
    if (ChooseFrontEnd() == TFrontEndKind::Console)
        return std::make_unique<TConsoleFrontEnd>();
    return std::make_unique<TWin32FrontEnd>();
}

} // namespace qr::ui
