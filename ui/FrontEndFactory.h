// Chooses the front end the program talks to the user through.
//
// The rule, in order:
// 1. QR_UI=console in the environment: the console front end.
// 2. QT_QPA_PLATFORM names a platform other than X11's "xcb" (offscreen,
//    wayland, ...): the Qt front end; whoever set it chose that platform.
// 3. An X display can be connected to (DISPLAY, through libxcb as Qt's X11
//    platform itself connects; this covers XWayland too): the Qt front end.
// 4. Otherwise the console front end.
// The decision is made before any Qt object exists, because Qt ends the
// process when its platform cannot connect to a display. The X check loads
// libxcb at run time rather than linking it: without it Qt's X11 platform
// cannot run either, so its absence simply means "no display".
#pragma once

#include "ui/FrontEnd.h"

#include <memory>

namespace qr::ui {

enum class TFrontEndKind { Console, Qt };

TFrontEndKind ChooseFrontEnd();

// Called once by the program entry. The Qt front end creates and owns the
// application object, which keeps references to argc and argv.
std::unique_ptr<TFrontEnd> CreateFrontEnd(int& argc, char** argv);

} // namespace qr::ui
