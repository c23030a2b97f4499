// The reader list's two pictures, drawn here (GDI+): image 0 a reader with a
// token in it, image 1 an empty reader. Drawn at the size asked for, so they
// stay sharp at any DPI.
#pragma once

#include "ui/Win32Forms.h"

namespace qr::ui {

// An image list of 32-bit images with alpha, Size x Size pixels.
TImageListHandle MakeReaderImages(int Size);

} // namespace qr::ui
