/*
 * Decides between the Qt windows and the console from the environment and, where that leaves it
 * open, from a trial X connection, then builds the front end decided on. The decision falls before
 * QApplication is constructed, because Qt ends the process when its platform cannot start.
 * XDisplayConnects keeps nothing: it gives its connection back before it answers.
 */
#include "ui/FrontEndFactory.h"

#include "platform/DynamicLibrary.h"
#include "ui/ConsoleFrontEnd.h"
#include "ui/QtFrontEnd.h"

#include <QApplication>
#include <cstdlib>
#include <string_view>

namespace qr::ui {

namespace {

// Unset and empty variables look alike to the callers; the view points into the environment's own
// storage.
std::string_view Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool XDisplayConnects() {
    if (Env("DISPLAY").empty())
        return false;
    int error = 0;
    const DynamicLibrary xcb = DynamicLibrary::Open("libxcb.so.1", error);
    if (!xcb.IsLoaded())
        return false;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(xcb.Symbol("xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(xcb.Symbol("xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(xcb.Symbol("xcb_disconnect"));
    if (connect == nullptr || hasError == nullptr || disconnect == nullptr)
        return false;
    // xcb_connect never returns null: a failed connection is an error object
    // that still has to be given back.
    void* connection = connect(nullptr, nullptr);
    const bool ok = hasError(connection) == 0;
    disconnect(connection);
    return ok;
}

} // namespace

TFrontEndKind ChooseFrontEnd() {
    if (Env("QR_UI") == "console")
        return TFrontEndKind::Console;
    const std::string_view platform = Env("QT_QPA_PLATFORM");
    // Three characters count: "offscreen" gives "off" and goes straight to Qt, while "xcb" or an
    // unset variable goes on to the display test.
    if (!platform.empty() && platform.substr(0, 3) != "xcb")
        return TFrontEndKind::Qt;
    return XDisplayConnects() ? TFrontEndKind::Qt : TFrontEndKind::Console;
}

std::unique_ptr<TFrontEnd> CreateFrontEnd(int& argc, char** argv) {
    if (ChooseFrontEnd() == TFrontEndKind::Console)
        return std::make_unique<TConsoleFrontEnd>();
    return std::make_unique<TQtFrontEnd>(std::make_unique<QApplication>(argc, argv));
}

} // namespace qr::ui
