/*
 * Gives the Qt windows a common font, a centred position and, on X11, a title bar limited to
 * moving and optional resizing. The font and centring helpers use Qt alone. The title bar helper
 * borrows Qt's own X connection and calls libxcb through function pointers looked up at run time;
 * if the platform, the symbols or the atom are not available, it returns and leaves the window as
 * Qt set it up.
 */
#include "ui/FormSupport.h"

#include "platform/DynamicLibrary.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <qguiapplication_platform.h>

namespace qr::ui {

namespace {

QFont BaseFont() {
    static const QString tahoma = QStringLiteral("Tahoma");
    // Fontconfig answers every family with some match, so ask whether Tahoma
    // itself is there rather than what a request for it resolves to.
    if (QFontDatabase::families().contains(tahoma))
        return QFont(tahoma);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// The few libxcb calls needed to set a window property, as the library's
// ABI defines them.
struct XcbAtomCookie {
    unsigned int sequence;
};
// The fields before atom only place it at byte 8 (1 + 1 + 2 + 4), where the library writes it, so
// none may be dropped or reordered.
struct XcbAtomReply {
    std::uint8_t responseType;
    std::uint8_t pad0;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint32_t atom;
};
struct XcbVoidCookie {
    unsigned int sequence;
};
using InternAtom = XcbAtomCookie (*)(void*, std::uint8_t, std::uint16_t, const char*);
using InternAtomReply = XcbAtomReply* (*)(void*, XcbAtomCookie, void**);
using ChangeProperty = XcbVoidCookie (*)(void*, std::uint8_t, std::uint32_t, std::uint32_t,
                                         std::uint32_t, std::uint8_t, std::uint32_t, const void*);
using Flush = int (*)(void*);

// _MOTIF_WM_HINTS, as window managers read it.
struct MotifWmHints {
    // Five 32-bit fields, matching the format 32 and count 5 passed to xcb_change_property; a
    // changed layout needs a changed count.
    std::uint32_t flags;
    std::uint32_t functions;
    std::uint32_t decorations;
    std::int32_t inputMode;
    std::uint32_t status;
};
constexpr std::uint32_t kMwmHintsFunctions = 1;
constexpr std::uint32_t kMwmHintsDecorations = 2;
constexpr std::uint32_t kMwmFuncResize = 2;
constexpr std::uint32_t kMwmFuncMove = 4;
constexpr std::uint32_t kMwmDecorBorder = 2;
constexpr std::uint32_t kMwmDecorResizeH = 4;
constexpr std::uint32_t kMwmDecorTitle = 8;

// Asks the X server for the number of a named atom and waits for the answer. The 0 passed for
// only-if-exists makes the server create a missing atom; a result of 0 means the request failed.
std::uint32_t Atom(void* connection, InternAtom intern, InternAtomReply reply, const char* name) {
    const XcbAtomCookie cookie =
        intern(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    XcbAtomReply* answer = reply(connection, cookie, nullptr);
    if (answer == nullptr)
        return 0;
    const std::uint32_t atom = answer->atom;
    // libxcb allocates the reply with malloc and leaves freeing it to the caller.
    std::free(answer);
    return atom;
}

} // namespace

QFont FormFont(int pointSize) {
    QFont font = BaseFont();
    font.setPointSize(pointSize);
    return font;
}

QFont FormFontPixels(int pixelSize) {
    QFont font = BaseFont();
    font.setPixelSize(pixelSize);
    return font;
}

// Uses the window's current size, so it must be set before the call. A 412 by 106 window on a free
// area of 1920 by 1040 at the origin lands at 754, 467.
void CentreOnScreen(QWidget& window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(),
                                           screen->availableGeometry()));
}

void AllowOnlyMoveAndResize(QWidget& window, bool resizable) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr)
        return;
    int error = 0;
    // Static, so the library is opened once and stays loaded for later calls.
    static const DynamicLibrary xcb = DynamicLibrary::Open("libxcb.so.1", error);
    const auto intern = reinterpret_cast<InternAtom>(xcb.Symbol("xcb_intern_atom"));
    const auto reply = reinterpret_cast<InternAtomReply>(xcb.Symbol("xcb_intern_atom_reply"));
    const auto change = reinterpret_cast<ChangeProperty>(xcb.Symbol("xcb_change_property"));
    const auto flush = reinterpret_cast<Flush>(xcb.Symbol("xcb_flush"));
    if (intern == nullptr || reply == nullptr || change == nullptr || flush == nullptr)
        return;
    void* connection = x11->connection();
    const std::uint32_t hintsAtom = Atom(connection, intern, reply, "_MOTIF_WM_HINTS");
    if (hintsAtom == 0)
        return;
    // The flags value 3 marks both masks as valid. Functions are 4 for moving, or 6 with resizing;
    // close, minimise and maximise are withheld by leaving their bits out. Decorations are 2 + 4 +
    // 8 = 14.
    const MotifWmHints hints = {kMwmHintsFunctions | kMwmHintsDecorations,
                                kMwmFuncMove | (resizable ? kMwmFuncResize : 0),
                                kMwmDecorBorder | kMwmDecorResizeH | kMwmDecorTitle, 0, 0};
    constexpr std::uint8_t kReplace = 0;
    // The window is created here if it was not yet; Qt sets its own hints
    // only when it creates the window or its flags change, so ours stay.
    const auto id = static_cast<std::uint32_t>(window.winId());
    // The atom appears twice because the property's type has the same name as the property.
    change(connection, kReplace, id, hintsAtom, hintsAtom, 32, 5, &hints);
    // libxcb buffers requests and this one awaits no reply, so without the flush it could stay
    // unsent.
    flush(connection);
}

} // namespace qr::ui
