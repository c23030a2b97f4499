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
// On Windows (FrontEndFactoryWin.cpp): QR_UI=console gives the console front
// end, anything else the Win32 windows.
#pragma once

#include "ui/FrontEnd.h"

#include <memory>
#include <string>

namespace qr::ui {

enum class TFrontEndKind { Console, Qt, Win32 };

TFrontEndKind ChooseFrontEnd();

// Called once by the program entry. The Qt front end lives in a library of
// its own (libqr_ui_qt.so, beside the program as the build installs it),
// loaded only here, so that a console run never loads Qt; it creates and owns
// the application object, which keeps references to argc and argv. When that
// library cannot be loaded, a line on standard error says so and the console
// front end is used.
std::unique_ptr<TFrontEnd> CreateFrontEnd(int& argc, char** argv);

} // namespace qr::ui
