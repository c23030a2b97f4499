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

} // namespace qr::ui
