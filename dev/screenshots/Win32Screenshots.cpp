// Renders the Win32 windows as a user sees them, for people to look at: run
// under wine in a virtual desktop (./run screenshots --windows), writes PNG
// files of the status window, the reader dialog, the PIN dialog and the
// message boxes into the folder given as the argument. A second thread plays
// the user: it waits for each window, takes its picture from the screen and
// closes it.
#include "platform/WinText.h"
#include "ui/Win32FrontEnd.h"
#include "ui/Win32Resources.h"

#include <windows.h>
// Needs the types of <windows.h> first.
#include <objidl.h>
// GDI+ needs the COM types of <objidl.h> first.
#include <chrono>
#include <cstdio>
#include <functional>
#include <gdiplus.h>
#include <shellapi.h>
#include <string>
#include <thread>

namespace {

using namespace qr;
using namespace qr::ui;
using namespace std::chrono_literals;

std::wstring gFolder;
bool gFailed = false;

// The PNG encoder of GDI+.
const CLSID kPngEncoder = {
    0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

void Fail(const std::string& What) {
    std::fprintf(stderr, "%s\n", What.c_str());
    gFailed = true;
}

bool WaitFor(const std::function<bool()>& Condition) {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms))
        if (Condition())
            return true;
    return false;
}

void SaveBitmap(HBITMAP Bitmap, const std::wstring& Name) {
    const std::wstring path = gFolder + L"\\" + Name + L".png";
    Gdiplus::Bitmap picture(Bitmap, nullptr);
    if (picture.Save(path.c_str(), &kPngEncoder, nullptr) != Gdiplus::Ok) {
        Fail("cannot write " + Utf8FromWide(path));
        return;
    }
    std::printf("%s\n", Utf8FromWide(Name).c_str());
    std::fflush(stdout);
}

// The screen's pixels around the window, as the display shows them.
void Capture(HWND Window, const std::wstring& Name, int Margin = 12) {
    RECT r{};
    if (Window == nullptr) {
        r = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        Margin = 0;
    } else {
        GetWindowRect(Window, &r);
    }
    const int x = r.left - Margin, y = r.top - Margin;
    const int width = r.right - r.left + 2 * Margin, height = r.bottom - r.top + 2 * Margin;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY);
    SelectObject(memory, old);
    SaveBitmap(bitmap, Name);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// The reader list's two images, as drawn and four times enlarged, on white.
void SaveImages(const TWin32ReaderForm& Reader) {
    int size = 0, ignored = 0;
    ImageList_GetIconSize(Reader.Images(), &size, &ignored);
    const int big = 4 * size, width = 2 * (size + big) + 3 * 8, height = big + 16;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP sheet = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, sheet);
    const RECT all{0, 0, width, height};
    FillRect(memory, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetStretchBltMode(memory, COLORONCOLOR);
    for (int i : {0, 1}) {
        const int x = 8 + i * (size + big + 8);
        ImageList_Draw(Reader.Images(), i, memory, x, 8, ILD_TRANSPARENT);
        HDC one = CreateCompatibleDC(screen);
        HBITMAP image = CreateCompatibleBitmap(screen, size, size);
        HGDIOBJ oldOne = SelectObject(one, image);
        const RECT cell{0, 0, size, size};
        FillRect(one, &cell, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        ImageList_Draw(Reader.Images(), i, one, 0, 0, ILD_TRANSPARENT);
        StretchBlt(memory, x + size + 4, 8, big, big, one, 0, 0, size, size, SRCCOPY);
        SelectObject(one, oldOne);
        DeleteObject(image);
        DeleteDC(one);
    }
    SelectObject(memory, old);
    SaveBitmap(sheet, L"reader-images");
    DeleteObject(sheet);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

// Runs `Act` on the user's thread once `Window` is visible and painted,
// while `Open` blocks this thread in the window's modal loop.
void WhileShown(const std::function<HWND()>& Window, const std::function<void(HWND)>& Act,
                const std::function<void()>& Open) {
    std::thread user([&] {
        HWND window = nullptr;
        if (!WaitFor([&] {
                window = Window();
                return window != nullptr && IsWindowVisible(window);
            })) {
            Fail("a window did not show");
            return;
        }
        std::this_thread::sleep_for(700ms);
        Act(window);
    });
    Open();
    user.join();
}

void Press(HWND Dialog, int Id) {
    PostMessageW(Dialog, WM_COMMAND, MAKEWPARAM(Id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(Dialog, Id)));
}

HWND MessageBoxWindow() {
    return FindWindowW(L"#32770", L"Quorvel Riza");
}

} // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qr-ui-screenshots FOLDER\n");
        return 2;
    }
    gFolder = argv[1];
    LocalFree(argv);
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok)
        return 1;
    {
        TWin32FrontEnd ui;

        ui.ShowStatusWindow();
        ui.ShowStatus(u"Wybór dostawcy kryptograficznego...");
        // As a flow leaves it: painted, then blocked in a token call.
        ui.RunTokenWork([&] {
            ui.ShowStatus(u"Wybór dostawcy kryptograficznego...");
            std::this_thread::sleep_for(700ms);
            Capture(ui.StatusForm()->Handle(), L"status-window");
            // The keypad asked again after a wrong PIN (PIN_RETRY).
            ui.ShowStatus(u"Błędny kod PIN. Proszę wprowadzić kod PIN na klawiaturze czytnika...");
            std::this_thread::sleep_for(700ms);
            Capture(ui.StatusForm()->Handle(), L"status-window-pin-pad-retry");
        });

        TWin32ReaderForm& reader = ui.SelectCardReaderForm();
        SaveImages(reader);
        // As it opens: the reader holding a token selected, though it is not
        // the first; then a list without any token, where nothing is.
        WhileShown([&] { return reader.Handle(); },
                   [&](HWND window) {
                       Capture(window, L"reader-dialog");
                       Capture(nullptr, L"screen-reader-dialog");
                       Press(window, IDOK);
                   },
                   [&] {
                       ui.SelectReader(
                           u"Wybierz czytnik kart",
                           {{u"Virtual Reader 0 SoftHSM project Token:", false},
                            {u"Virtual Reader 1 SoftHSM project Token:Zażółć gęślą jaźń", true},
                            {u"Virtual Reader 2 SoftHSM project Token:", false}});
                   });
        WhileShown([&] { return reader.Handle(); },
                   [&](HWND window) {
                       Capture(window, L"reader-dialog-no-token");
                       Press(window, IDOK);
                   },
                   [&] {
                       ui.SelectReader(u"Wybierz czytnik kart",
                                       {{u"Virtual Reader 0 SoftHSM project Token:", false},
                                        {u"Virtual Reader 1 SoftHSM project Token:", false}});
                   });

        // An empty reader chosen with WAIT_FOR_CARD: the dialog stays with
        // the line; the token's reader then ends it.
        WhileShown([&] { return reader.Handle(); },
                   [&](HWND window) {
                       HWND list = GetDlgItem(window, IDC_CARD_READERS);
                       const UINT state = LVIS_SELECTED | LVIS_FOCUSED;
                       ListView_SetItemState(list, 0, state, state);
                       Press(window, IDOK);
                       std::this_thread::sleep_for(700ms);
                       Capture(window, L"reader-dialog-no-card");
                       ListView_SetItemState(list, 1, state, state);
                       Press(window, IDOK);
                   },
                   [&] {
                       ui.SelectReader(
                           u"Wybierz czytnik kart",
                           {{u"Virtual Reader 0 SoftHSM project Token:", false},
                            {u"Virtual Reader 1 SoftHSM project Token:Zażółć gęślą jaźń", true}},
                           {}, [](int index) -> std::optional<UString> {
                               if (index == 0)
                                   return UString(u"W wybranym czytniku nie ma karty.");
                               return std::nullopt;
                           });
                   });

        TWin32PinForm& pin = ui.PinForm();
        const std::pair<const char16_t*, const wchar_t*> pinDialogs[] = {
            {u"", L"pin-dialog"},
            {u"Uwaga: wcześniej wprowadzono błędny kod PIN.", L"pin-dialog-count-low"},
            {u"Uwaga: to ostatnia próba przed zablokowaniem karty.", L"pin-dialog-final-try"},
            {u"Błędny kod PIN.", L"pin-dialog-wrong-pin"},
            {u"Błędny kod PIN.\nUwaga: to ostatnia próba przed zablokowaniem karty.",
             L"pin-dialog-wrong-pin-final-try"}};
        for (const auto& [warning, name] : pinDialogs)
            WhileShown([&] { return pin.Handle(); },
                       [&](HWND window) {
                           for (wchar_t c : std::wstring(L"4711"))
                               SendMessageW(GetDlgItem(window, IDC_PIN_EDIT), WM_CHAR, c, 1);
                           std::this_thread::sleep_for(300ms);
                           Capture(window, name);
                           Press(window, IDOK);
                       },
                       [&] {
                           SecureBuffer typed;
                           ui.AskPin(typed, warning);
                       });

        WhileShown(
            MessageBoxWindow,
            [&](HWND window) {
                Capture(window, L"message-box");
                Press(window, IDOK);
            },
            [&] { ui.ShowMessage(u"PKCS#11 error CKR_PIN_INCORRECT in function C_Login"); });
        // PLAIN_WORDS=1: the user's line above the token's text.
        WhileShown(
            MessageBoxWindow,
            [&](HWND window) {
                Capture(window, L"message-box-plain-words");
                Press(window, IDOK);
            },
            [&] {
                ui.ShowMessage(
                    u"Błędny kod PIN.\nPKCS#11 error CKR_PIN_INCORRECT in function C_Login");
            });
        WhileShown(
            MessageBoxWindow,
            [&](HWND window) {
                Capture(window, L"startup-error");
                Press(window, IDOK);
            },
            [&] { ui.ShowStartupError(u"Invalid URL encoded character (%ZZ) at position 4"); });
    }
    Gdiplus::GdiplusShutdown(token);
    return gFailed ? 1 : 0;
}
