#include "platform/DynamicLibrary.h"
#include "platform/PrivateLibrary.h"
#include "ui/ConsoleFrontEnd.h"
#include "ui/FrontEndFactory.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace qr::ui {

namespace {

std::string_view Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A test connection to the X display. It is held until the windows have
// connected on their own: an X server whose last client leaves resets itself,
// and a connection made during that reset fails.
class TXDisplayProbe {
public:
    TXDisplayProbe() {
        if (Env("DISPLAY").empty())
            return;
        int error = 0;
        xcb_ = DynamicLibrary::Open("libxcb.so.1", error);
        if (!xcb_.IsLoaded())
            return;
        using Connect = void* (*)(const char*, int*);
        using HasError = int (*)(void*);
        const auto connect = reinterpret_cast<Connect>(xcb_.Symbol("xcb_connect"));
        const auto hasError = reinterpret_cast<HasError>(xcb_.Symbol("xcb_connection_has_error"));
        disconnect_ = reinterpret_cast<Disconnect>(xcb_.Symbol("xcb_disconnect"));
        if (connect == nullptr || hasError == nullptr || disconnect_ == nullptr)
            return;
        // xcb_connect never returns null: a failed connection is an error
        // object that still has to be given back.
        connection_ = connect(nullptr, nullptr);
        connected_ = hasError(connection_) == 0;
    }
    ~TXDisplayProbe() {
        if (connection_ != nullptr)
            disconnect_(connection_);
    }
    TXDisplayProbe(const TXDisplayProbe&) = delete;
    TXDisplayProbe& operator=(const TXDisplayProbe&) = delete;

    bool Connected() const { return connected_; }

private:
    using Disconnect = void (*)(void*);
    DynamicLibrary xcb_;
    Disconnect disconnect_ = nullptr;
    void* connection_ = nullptr;
    bool connected_ = false;
};

// The rule of ChooseFrontEnd; a display probe it makes is left in `Probe`.
TFrontEndKind Choose(std::optional<TXDisplayProbe>& Probe) {
    if (Env("QR_UI") == "console")
        return TFrontEndKind::Console;
    const std::string_view platform = Env("QT_QPA_PLATFORM");
    if (!platform.empty() && platform.substr(0, 3) != "xcb")
        return TFrontEndKind::Qt;
    Probe.emplace();
    return Probe->Connected() ? TFrontEndKind::Qt : TFrontEndKind::Console;
}

} // namespace

TFrontEndKind ChooseFrontEnd() {
    std::optional<TXDisplayProbe> probe;
    return Choose(probe);
}

std::unique_ptr<TFrontEnd> CreateFrontEnd(int& argc, char** argv) {
    // Held until the windows have their own connection to the display.
    std::optional<TXDisplayProbe> probe;
    if (Choose(probe) == TFrontEndKind::Console)
        return std::make_unique<TConsoleFrontEnd>();
    // Kept loaded for the rest of the process: the windows live until it ends.
    static TPrivateLibrary windows;
    windows = TPrivateLibrary::Load(QR_UI_QT_LIBRARY);
    using Create = TFrontEnd* (*)(int*, char**);
    const auto create = windows.Resolve<Create>("QrCreateQtFrontEnd");
    if (create == nullptr) {
        // A damaged installation: the user still gets a way to answer, and a
        // line saying why there are no windows.
        const std::string line = "Quorvel Riza: the windows cannot be loaded from " +
                                 windows.Path() + "; using the console\n";
        [[maybe_unused]] const auto written = write(STDERR_FILENO, line.data(), line.size());
        return std::make_unique<TConsoleFrontEnd>();
    }
    return std::unique_ptr<TFrontEnd>(create(&argc, argv));
}

} // namespace qr::ui
