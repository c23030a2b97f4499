// What the three windows share: their font and their place on the screen.
#pragma once

#include <QFont>

class QWidget;

namespace qr::ui {

// Tahoma where it is installed, otherwise the desktop's sans-serif, at the
// given point size (or pixel size). The forms were laid out for Tahoma; a
// substitute keeps the size so the texts still fit.
QFont FormFont(int pointSize);
QFont FormFontPixels(int pixelSize);

// Places the window's client area in the middle of the primary screen.
void CentreOnScreen(QWidget& window);

// A title bar without any buttons: the window may only be moved (and
// resized, when `resizable`). On X11, Qt asks the window manager to leave
// out buttons but not to withhold their functions, and window managers draw
// the buttons from the functions; so this sets the Motif hints itself, with
// libxcb loaded at run time (as Qt's X11 platform has it loaded already).
// Elsewhere the Qt window flags suffice and this does nothing.
void AllowOnlyMoveAndResize(QWidget& window, bool resizable);

} // namespace qr::ui
