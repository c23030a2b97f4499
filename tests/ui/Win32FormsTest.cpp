// The Win32 windows, in process under wine (with an X server): what they
// look like to the system (captions, styles, sizes, fonts), what the user's
// keys and clicks give, and how the token work's thread reaches them. The
// "user" is a second thread that posts the messages a keyboard or a mouse
// would make, so they take the same way through the forms' message loops.
#include "ui/ConsoleFrontEnd.h"
#include "ui/FirstSelectionCases.h"
#include "ui/FrontEndFactory.h"
#include "ui/Win32FrontEnd.h"
#include "ui/Win32Resources.h"

#include <windows.h>
// Needs the types of <windows.h> first.
#include <atomic>
#include <chrono>
#include <commctrl.h>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace qr::ui {
namespace {

using namespace std::chrono_literals;

// Gives at most 511 characters. For a window of another thread in this process the text is fetched
// by a message, so that thread has to be handling messages or the call waits.
std::wstring Text(HWND Window) {
    wchar_t buffer[512] = {};
    GetWindowTextW(Window, buffer, 512);
    return buffer;
}

// A client rectangle starts at 0, 0, so its right and bottom are the width and height.
SIZE ClientSize(HWND Window) {
    RECT r{};
    GetClientRect(Window, &r);
    return {r.right, r.bottom};
}

// The font handle stays the window's and is not deleted here. A window without a font of its own
// answers null, which leaves the result zeroed and fails the checks on name and height.
LOGFONTW FontOf(HWND Window) {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(Window, WM_GETFONT, 0, 0)), sizeof font, &font);
    return font;
}

// Tries about every 10 ms for up to five seconds and returns at the first success. It sleeps and
// handles no messages, so it belongs on the user's thread; on the windows' thread it would hold up
// the very change it waits for. The condition may run many times.
bool WaitFor(const std::function<bool()>& Condition) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
        if (Condition())
            return true;
    return false;
}

// Runs `Act` on a second thread once `Window` is visible, while `Show`
// (which opens it modally) blocks this one. A window that `Act` leaves open
// gets the close command, so a broken test fails instead of hanging.
template <class Show> auto WhileModal(HWND Window, std::function<void()> Act, Show show) {
    // Takes its own copies of the handle and of `Act`. `Act` runs off the windows' thread, so it
    // may reach the forms only through messages and calls that work across threads.
    std::thread user([Window, Act] {
        if (!WaitFor([&] { return IsWindowVisible(Window) != FALSE; })) {
            ADD_FAILURE() << "window not shown";
            return;
        }
        Act();
        // Keys and clicks are posted, so the window closes some time after `Act` has returned;
        // hence a second wait before it counts as left open.
        if (!WaitFor([&] { return IsWindowVisible(Window) == FALSE; })) {
            ADD_FAILURE() << "window still open";
            PostMessageW(Window, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
    });
    // Joins on the way out, also when `show` throws, since destroying a joinable std::thread ends
    // the program. It is declared after the thread and so destroyed before it. Once WhileModal has
    // returned, whatever `Act` wrote can be read without a lock.
    struct Joiner {
        std::thread& t;
        ~Joiner() { t.join(); }
    } joiner{user};
    return show();
}

// The control with the keyboard focus on the window's thread.
HWND FocusOf(HWND Window) {
    GUITHREADINFO info{};
    // The size has to be filled in or the call fails and the focus reads as null. GetFocus would
    // not do here, as it knows only the focus of the calling thread.
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(Window, nullptr), &info);
    return info.hwndFocus;
}

// Returns before the key is handled, but keys and clicks posted one after another to windows of
// the same thread arrive in that order. The last argument is a repeat count of 1, with the top two
// bits set on release as Windows sets them for a key that was down and is going up.
void Key(HWND Control, WPARAM Key) {
    PostMessageW(Control, WM_KEYDOWN, Key, 1);
    PostMessageW(Control, WM_KEYUP, Key, 0xC0000001);
}

// Characters reach an edit box unchanged by the dialog's message loop: sent
// straight to it, they are in the box when this returns.
void Type(HWND Control, const std::wstring& Typed) {
    // A sent message waits for its answer, so the thread that owns the box has to be handling
    // messages, as it does while the dialog is open.
    for (wchar_t c : Typed)
        SendMessageW(Control, WM_CHAR, c, 1);
}

// Posts the command that a pressed button would send to its parent. The button itself takes no
// part, so its focus does not change and the dialog acts only on the control's id and the
// notification.
void Click(HWND Button) {
    PostMessageW(GetParent(Button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(Button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(Button));
}

// The command behind a close box. It reaches a window whose title bar has no system menu too,
// which is how the reader dialog is cancelled here.
void CloseCommand(HWND Window) {
    PostMessageW(Window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// The flag says whether a token is present. Only row 0 has one, so it is the row expected to be
// selected when the dialog opens.
const std::vector<TReaderItem> kTwoReaders = {
    {u"Virtual Reader 0 SoftHSM project Token:Moja karta", true},
    {u"Virtual Reader 1 SoftHSM project Token:", false},
};

// A Windows desktop always has windows; the console only when asked for.
TEST(Win32FrontEndFactory, WindowsUnlessTheConsoleIsAskedFor) {
    // "console" is the one value here that changes the choice: an empty one and "qt" both lead to
    // the Win32 windows.
    struct Case {
        const char* ui;
        TFrontEndKind expected;
    } cases[] = {{"console", TFrontEndKind::Console},
                 {"", TFrontEndKind::Win32},
                 {"qt", TFrontEndKind::Win32}};
    // Shaped as main receives them, with a closing null. The name is a writable array because argv
    // holds pointers to non-const characters.
    int argc = 1;
    char name[] = "quorvel-riza";
    char* argv[] = {name, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ui);
        // An empty value removes the variable.
        _putenv_s("QR_UI", c.ui);
        EXPECT_EQ(ChooseFrontEnd(), c.expected);
        // Destroyed at the end of each round, so a front end is gone before the next one is
        // created.
        const std::unique_ptr<TFrontEnd> frontEnd = CreateFrontEnd(argc, argv);
        // Both casts are tested, and for either kind one has to succeed and the other give null.
        EXPECT_EQ(dynamic_cast<TConsoleFrontEnd*>(frontEnd.get()) != nullptr,
                  c.expected == TFrontEndKind::Console);
        EXPECT_EQ(dynamic_cast<TWin32FrontEnd*>(frontEnd.get()) != nullptr,
                  c.expected == TFrontEndKind::Win32);
    }
    // Removes the variable again, because the tests that follow run in the same process.
    _putenv_s("QR_UI", "");
}

TEST(Win32Windows, MainWindowIsHiddenWithExactlyTheAppWindowStyle) {
    TWin32FrontEnd ui;
    HWND main = ui.MainWindow();
    // Compared whole and not through a mask, so any further extended style fails as well.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(main, GWL_EXSTYLE)), DWORD{WS_EX_APPWINDOW});
    EXPECT_FALSE(IsWindowVisible(main));
    // WS_CAPTION covers the border and title bar bits and WS_THICKFRAME the sizing frame; the
    // window must have none of them.
    EXPECT_EQ(GetWindowLongW(main, GWL_STYLE) & (WS_CAPTION | WS_THICKFRAME), 0);
    RECT r{};
    GetWindowRect(main, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    // Plain pixels: unlike the sizes of the forms below, these are not scaled by the DPI.
    EXPECT_EQ(ClientSize(main).cx, 921);
    EXPECT_EQ(ClientSize(main).cy, 627);
}

TEST(Win32Windows, CaptionsClientSizesTitleBarsStayOnTopAndCentring) {
    TWin32FrontEnd ui;
    ui.ShowStatusWindow();
    struct Case {
        // `open` brings the window up, calls `look` while it is visible and closes it again. The
        // status window is up already, so `look` runs on this thread; for the dialogs it runs on
        // WhileModal's second thread. `size` is meant at 96 DPI.
        HWND window;
        std::function<void(std::function<void()>)> open;
        const wchar_t* caption;
        SIZE size;
        bool sizeable;
        bool systemMenu;
        bool onTop;
    } cases[] = {
        {ui.StatusForm()->Handle(),
         [](std::function<void()> look) { look(); },
         L"Quorvel Riza - Proszę czekać",
         {412, 106},
         true,
         false,
         false},
        {ui.SelectCardReaderForm().Handle(),
         [&](std::function<void()> look) {
             WhileModal(
                 ui.SelectCardReaderForm().Handle(),
                 [&] {
                     // The checks run first and the close command after them, as the window has to
                     // be visible while it is measured.
                     look();
                     CloseCommand(ui.SelectCardReaderForm().Handle());
                 },
                 [&] { return ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders); });
         },
         L"Wybierz czytnik kart",
         {645, 337},
         false,
         false,
         true},
        {ui.PinForm().Handle(),
         [&](std::function<void()> look) {
             SecureBuffer pin;
             WhileModal(
                 ui.PinForm().Handle(),
                 [&] {
                     look();
                     CloseCommand(ui.PinForm().Handle());
                 },
                 [&] { return ui.AskPin(pin, {}); });
         },
         L"Proszę podać kod PIN",
         {295, 81},
         false,
         true,
         true},
    };
    // The work area leaves out the taskbar, and centring is measured against it and not against
    // the whole screen.
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int dpi = WindowDpi(ui.MainWindow());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caption, c.caption + wcslen(c.caption)).c_str());
        c.open([&] {
            EXPECT_TRUE(IsWindowVisible(c.window));
            EXPECT_EQ(Text(c.window), c.caption);
            // MulDiv rounds to the nearest whole number: at 144 DPI a width of 645 is 967.5 and
            // becomes 968. Plain integer division would give 967 and fail against a form that
            // rounds.
            EXPECT_EQ(ClientSize(c.window).cx, MulDiv(c.size.cx, dpi, 96));
            EXPECT_EQ(ClientSize(c.window).cy, MulDiv(c.size.cy, dpi, 96));
            const LONG style = GetWindowLongW(c.window, GWL_STYLE);
            const LONG exStyle = GetWindowLongW(c.window, GWL_EXSTYLE);
            // WS_CAPTION is two bits, so the whole mask is compared; a window with nothing but a
            // border would pass a test for non-zero.
            EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
            EXPECT_EQ((style & WS_THICKFRAME) != 0, c.sizeable);
            EXPECT_EQ((style & WS_SYSMENU) != 0, c.systemMenu);
            EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
            EXPECT_EQ(exStyle & WS_EX_CONTEXTHELP, 0);
            EXPECT_EQ((exStyle & WS_EX_TOPMOST) != 0, c.onTop);
            RECT r{};
            GetWindowRect(c.window, &r);
            // left + right is twice the centre, so comparing the sums avoids halving. The 2
            // allowed here is one pixel at the centre.
            EXPECT_LE(std::abs((r.left + r.right) - (work.left + work.right)), 2);
            EXPECT_LE(std::abs((r.top + r.bottom) - (work.top + work.bottom)), 2);
        });
    }
}

TEST(Win32Windows, TextsAndFonts) {
    TWin32FrontEnd ui;
    ui.ShowStatusWindow();
    const TWin32StatusForm& status = *ui.StatusForm();
    const TWin32ReaderForm& reader = ui.SelectCardReaderForm();
    const TWin32PinForm& pin = ui.PinForm();
    const int dpi = WindowDpi(ui.MainWindow());
    // `height` is negative because a negative lfHeight asks for the height of the characters
    // without the cell's extra space. Eight points are 8 * dpi / 72 pixels, so at 96 DPI 10.67
    // becomes -11. The list's font is given in pixels at 96 DPI instead, hence the other divisor
    // and -13.
    struct Case {
        HWND control;
        const wchar_t* text;
        LONG height;
        bool bold;
    } cases[] = {
        {status.Control(IDC_STATUS_LABEL1), L"Proszę czekać... operacja w toku...",
         -MulDiv(8, dpi, 72), true},
        {status.Control(IDC_STATUS_LINE), L"", -MulDiv(8, dpi, 72), false},
        {reader.Control(IDC_READER_LABEL), L"Proszę wybrać czytnik kart:", -MulDiv(8, dpi, 72),
         false},
        {reader.Control(IDOK), L"Wybierz kartę", -MulDiv(8, dpi, 72), false},
        {reader.Control(IDC_CARD_READERS), L"", -MulDiv(13, dpi, 96), false},
        {pin.Control(IDC_PIN_LABEL1), L"Kod PIN:", -MulDiv(8, dpi, 72), false},
        {pin.Control(IDC_PIN_EDIT), L"", -MulDiv(8, dpi, 72), false},
        {pin.Control(IDOK), L"OK", -MulDiv(8, dpi, 72), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetDlgCtrlID(c.control));
        // A wrong control id gives a null handle, which the calls below could not tell from a
        // control without text or font.
        ASSERT_NE(c.control, nullptr);
        EXPECT_EQ(Text(c.control), c.text);
        const LOGFONTW font = FontOf(c.control);
        EXPECT_STREQ(font.lfFaceName, L"Tahoma");
        EXPECT_EQ(font.lfHeight, c.height);
        EXPECT_EQ(font.lfWeight >= FW_BOLD, c.bold);
    }
    // Texts are shown as they are: "&" is no mnemonic marker.
    for (HWND label : {status.Control(IDC_STATUS_LINE), reader.Control(IDC_READER_LABEL),
                       pin.Control(IDC_PIN_LABEL1), pin.Control(IDC_PIN_WARNING)})
        EXPECT_NE(GetWindowLongW(label, GWL_STYLE) & SS_NOPREFIX, 0);
    // The default button is the one Enter presses from another control; the dialog tests below end
    // that way from the list and from the PIN box.
    EXPECT_NE(GetWindowLongW(reader.Control(IDOK), GWL_STYLE) & BS_DEFPUSHBUTTON, 0);
    EXPECT_NE(GetWindowLongW(pin.Control(IDOK), GWL_STYLE) & BS_DEFPUSHBUTTON, 0);
    // Common controls 6 would show a bullet.
    EXPECT_EQ(SendMessageW(pin.Control(IDC_PIN_EDIT), EM_GETPASSWORDCHAR, 0, 0), L'*');
    // The style is checked beside the character, since it is what makes the box a password field.
    EXPECT_NE(GetWindowLongW(pin.Control(IDC_PIN_EDIT), GWL_STYLE) & ES_PASSWORD, 0);
}

// A window moved to a monitor of another DPI gets WM_DPICHANGED (wine sends
// none: the test sends it as Windows would): it takes the rectangle offered,
// and its fonts, images and layout follow the new DPI.
TEST(Win32Windows, AMoveToAMonitorOfAnotherDpiRedoesFontsImagesAndLayout) {
    TWin32FrontEnd ui;
    ui.ShowStatusWindow();
    const TWin32StatusForm& status = *ui.StatusForm();
    const TWin32ReaderForm& reader = ui.SelectCardReaderForm();
    const TWin32PinForm& pin = ui.PinForm();
    // One and a half times the present DPI, so 96 becomes 144. The rectangle offered below grows
    // by the same factor.
    const int dpi = WindowDpi(ui.MainWindow()) * 3 / 2;
    struct Case {
        HWND window;
        HWND control;
        SIZE client; // a fixed size at 96 DPI; {} for a sizeable window
    } cases[] = {
        {status.Handle(), status.Control(IDC_STATUS_LINE), {}},
        {reader.Handle(), reader.Control(IDOK), {645, 337}},
        {pin.Handle(), pin.Control(IDC_PIN_EDIT), {295, 81}},
    };
    // The reader and PIN dialogs are not opened in this test, so a window that is not on screen
    // has to follow the new DPI too.
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.window));
        RECT r{};
        GetWindowRect(c.window, &r);
        // Moved by 10 pixels as well as enlarged, so that a window which ignored the offer and
        // stayed in place would fail.
        const RECT offered{r.left + 10, r.top + 10, r.left + 10 + MulDiv(r.right - r.left, 3, 2),
                           r.top + 10 + MulDiv(r.bottom - r.top, 3, 2)};
        // Both halves of the first parameter carry the new DPI and the second points to the
        // rectangle. The window belongs to this thread, so it has handled the message when the
        // call returns, and `offered` need not live longer than that.
        SendMessageW(c.window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&offered));
        GetWindowRect(c.window, &r);
        EXPECT_EQ(r.left, offered.left);
        EXPECT_EQ(r.top, offered.top);
        // A sizeable window takes the rectangle as offered. A fixed one takes only its place and
        // must have exactly the scaled client size, because the frame around it need not grow by
        // the same factor.
        if (c.client.cx == 0) {
            EXPECT_EQ(r.right, offered.right);
            EXPECT_EQ(r.bottom, offered.bottom);
        } else {
            EXPECT_EQ(ClientSize(c.window).cx, MulDiv(c.client.cx, dpi, 96));
            EXPECT_EQ(ClientSize(c.window).cy, MulDiv(c.client.cy, dpi, 96));
        }
        // At 144 DPI eight points come to 8 * 144 / 72 = 16 pixels, so -16.
        EXPECT_EQ(FontOf(c.control).lfHeight, -MulDiv(8, dpi, 72));
    }
    // The full-width button spans the reader dialog's new width.
    RECT button{};
    GetWindowRect(reader.Control(IDOK), &button);
    // From 96 DPI to 144 the width goes from 645 to 968, the same rounding as for the client area,
    // so the button leaves no gap at the edge.
    EXPECT_EQ(button.right - button.left, MulDiv(645, dpi, 96));
    HWND list = reader.Control(IDC_CARD_READERS);
    EXPECT_EQ(FontOf(list).lfHeight, -MulDiv(13, dpi, 96));
    int width = 0, height = 0;
    // The images are asked from the control, so this measures the list in use after the change.
    // Their side goes from 32 to 48 pixels at 144 DPI.
    ImageList_GetIconSize(ListView_GetImageList(list, LVSIL_NORMAL), &width, &height);
    EXPECT_EQ(width, MulDiv(32, dpi, 96));
    EXPECT_EQ(height, MulDiv(32, dpi, 96));
}

TEST(Win32Windows, ReaderListIsASingleSelectionIconViewWithTwoImagesOfItsOwn) {
    TWin32FrontEnd ui;
    const TWin32ReaderForm& reader = ui.SelectCardReaderForm();
    HWND list = reader.Control(IDC_CARD_READERS);
    const LONG style = GetWindowLongW(list, GWL_STYLE);
    // The view type is a number within the mask and LVS_ICON is zero, so it can only be tested by
    // comparing the masked value.
    EXPECT_EQ(style & LVS_TYPEMASK, LVS_ICON);
    EXPECT_NE(style & LVS_SINGLESEL, 0);
    EXPECT_NE(style & LVS_AUTOARRANGE, 0);
    EXPECT_EQ(style & LVS_EDITLABELS, 0);

    HIMAGELIST images = ListView_GetImageList(list, LVSIL_NORMAL);
    // The control has to use the form's own image list; ASSERT, because the pixels read below come
    // from it.
    ASSERT_EQ(images, reader.Images());
    ASSERT_EQ(ImageList_GetImageCount(images), 2);
    int width = 0, height = 0;
    ImageList_GetIconSize(images, &width, &height);
    const int size = MulDiv(32, WindowDpi(reader.Handle()), 96);
    EXPECT_EQ(width, size);
    EXPECT_EQ(height, size);
    // Each image drawn: some pixels transparent, some not, and the two differ.
    std::vector<std::vector<std::uint32_t>> pixels;
    for (int i : {0, 1}) {
        // The images share one bitmap, and rcImage tells where in it image i lies. That bitmap
        // stays the image list's and is not deleted here.
        IMAGEINFO info{};
        ASSERT_TRUE(ImageList_GetImageInfo(images, i, &info));
        BITMAP sheet{};
        GetObjectW(info.hbmImage, sizeof sheet, &sheet);
        BITMAPINFO header{};
        // The negative height asks for rows from the top down, matching rcImage, so pixel x, y is
        // at y * width + x. With 32 bits to a pixel the rows need no padding and the stride is the
        // width itself.
        header.bmiHeader = {
            sizeof(BITMAPINFOHEADER), sheet.bmWidth, -sheet.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        std::vector<std::uint32_t> bits(static_cast<std::size_t>(sheet.bmWidth * sheet.bmHeight));
        HDC dc = CreateCompatibleDC(nullptr);
        // Returns the number of rows copied, 0 on failure. The DC is released before that is
        // checked, since ASSERT leaves the test at once.
        const int rows = GetDIBits(dc, info.hbmImage, 0, static_cast<UINT>(sheet.bmHeight),
                                   bits.data(), &header, DIB_RGB_COLORS);
        DeleteDC(dc);
        ASSERT_EQ(rows, sheet.bmHeight);
        std::vector<std::uint32_t> image;
        int transparent = 0, opaque = 0;
        for (int y = info.rcImage.top; y < info.rcImage.bottom; ++y)
            for (int x = info.rcImage.left; x < info.rcImage.right; ++x) {
                // The top byte of a pixel is its alpha. 0 counts as transparent and 0xff as
                // opaque; values between them, as on soft edges, count as neither.
                const std::uint32_t p = bits[static_cast<std::size_t>(y * sheet.bmWidth + x)];
                image.push_back(p);
                transparent += p >> 24 == 0;
                opaque += p >> 24 == 0xff;
            }
        EXPECT_GT(transparent, 0) << i;
        EXPECT_GT(opaque, 0) << i;
        pixels.push_back(image);
    }
    EXPECT_NE(pixels[0], pixels[1]);
}

// Reads and drives the list through its handle alone, without owning it. Each call sends a message
// and waits for the answer, so it works from the user's thread while the windows' thread handles
// messages. The buffers are passed as pointers, which is valid because both threads are in one
// process.
struct TListView {
    HWND list;
    int Count() const { return ListView_GetItemCount(list); }
    std::wstring Caption(int row) const {
        wchar_t buffer[256] = {};
        ListView_GetItemText(list, row, 0, buffer, 256);
        return buffer;
    }
    int Image(int row) const {
        // The mask limits the request to the image index; the other fields are not filled in.
        LVITEMW item{};
        item.mask = LVIF_IMAGE;
        item.iItem = row;
        ListView_GetItem(list, &item);
        return item.iImage;
    }
    // The search starts before the first row and gives -1 when nothing is selected, the same value
    // the form reports as ItemIndex.
    int Selected() const { return ListView_GetNextItem(list, -1, LVNI_SELECTED); }
    // As a click on the item does.
    void Choose(int row) const {
        // The third argument gives the bits to set and the fourth the bits that may change. In a
        // single-selection list this takes the selection from the row that had it. It is done when
        // Choose returns, so a click posted afterwards finds the new row.
        ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED,
                              LVIS_SELECTED | LVIS_FOCUSED);
    }
};

TEST(Win32FrontEnd, ReaderDialogShowsTheItemsAndReportsTheChoice) {
    TWin32FrontEnd ui;
    TWin32ReaderForm& form = ui.SelectCardReaderForm();
    const TListView list{form.Control(IDC_CARD_READERS)};
    HWND button = form.Control(IDOK);
    // As `expected` shows, a cancelled dialog still reports the selected row, 1 for "another item
    // chosen, then closed", so only ModalResult tells whether the choice counts.
    struct Case {
        const char* name;
        std::function<void()> act;
        TReaderChoice expected;
    } cases[] = {
        {"second item, then the button", [&] { list.Choose(1), Click(button); }, {mrOk, 1}},
        {"the button at once", [&] { Click(button); }, {mrOk, 0}},
        {"the close command", [&] { CloseCommand(form.Handle()); }, {mrCancel, 0}},
        {"another item chosen, then closed",
         [&] { list.Choose(1), CloseCommand(form.Handle()); },
         {mrCancel, 1}},
        // Were it closed, the result would be mrCancel.
        {"Escape does not close it",
         [&] {
             // Both messages go to windows of one thread, so Escape is handled before the click.
             Key(list.list, VK_ESCAPE);
             Click(button);
         },
         {mrOk, 0}},
        // How a script drives it by keyboard: the list has the focus, Home
        // selects the first item, Right the next, Enter presses the button.
        {"keyboard",
         [&] {
             EXPECT_EQ(FocusOf(form.Handle()), list.list);
             // Home then Right ends on row 1, whichever row was selected before, and Enter
             // confirms that row.
             Key(list.list, VK_HOME);
             Key(list.list, VK_RIGHT);
             Key(list.list, VK_RETURN);
         },
         {mrOk, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TReaderChoice choice = WhileModal(
            form.Handle(),
            [&] {
                EXPECT_EQ(Text(form.Handle()), L"Wybierz czytnik kart");
                // EXPECT and not ASSERT: a missing row gives an empty caption and no crash, and
                // `act` still has to run so that the dialog closes.
                EXPECT_EQ(list.Count(), 2);
                EXPECT_EQ(list.Caption(0), L"Virtual Reader 0 SoftHSM project Token:Moja karta");
                EXPECT_EQ(list.Caption(1), L"Virtual Reader 1 SoftHSM project Token:");
                EXPECT_EQ(list.Image(0), TWin32ReaderForm::TokenPresentImage);
                EXPECT_EQ(list.Image(1), TWin32ReaderForm::TokenAbsentImage);
                EXPECT_EQ(list.Selected(), 0) << "the token's reader selected at first";
                c.act();
            },
            [&] { return ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders); });
        EXPECT_EQ(choice.ModalResult, c.expected.ModalResult);
        EXPECT_EQ(choice.ItemIndex, c.expected.ItemIndex);
    }

    // Reused with no readers: the old items are gone.
    const TReaderChoice empty = WhileModal(
        form.Handle(),
        [&] {
            EXPECT_EQ(list.Count(), 0);
            Click(button);
        },
        [&] { return ui.SelectReader(u"Wybierz czytnik kart", {}); });
    // Confirming an empty list succeeds, so a caller has to be ready for mrOk with the index -1.
    EXPECT_EQ(empty.ModalResult, mrOk);
    EXPECT_EQ(empty.ItemIndex, -1);
}

// The first selection (FirstSelectionCases.h), through the front end for a
// fresh list and through the form for one with a selection already made.
TEST(Win32FrontEnd, ReaderDialogPreselectsTheFirstReaderHoldingAToken) {
    TWin32FrontEnd ui;
    TWin32ReaderForm& form = ui.SelectCardReaderForm();
    const TListView list{form.Control(IDC_CARD_READERS)};
    for (const test::TFirstSelectionCase& c : test::kFirstSelectionCases) {
        SCOPED_TRACE(c.Name);
        std::vector<TReaderItem> items;
        // The captions end in one digit, u'0' + i, which is enough for lists of up to ten readers.
        for (std::size_t i = 0; i < c.Tokens.size(); ++i)
            items.push_back({UString(u"Reader ") + static_cast<char16_t>(u'0' + i), c.Tokens[i]});
        const TReaderChoice choice = WhileModal(
            form.Handle(),
            [&] {
                // Read before the key is sent, so this is the row the dialog chose by itself;
                // ItemIndex below checks that the result agrees with it.
                EXPECT_EQ(list.Selected(), c.Expected);
                Key(list.list, VK_RETURN);
            },
            [&] {
                // A negative SelectedBefore means a fresh list. For the others a row must already
                // be selected when the dialog opens, and SelectReader leaves no moment for that,
                // so the form is filled and shown by hand.
                if (c.SelectedBefore < 0)
                    return ui.SelectReader(u"Wybierz czytnik kart", items);
                form.ClearItems();
                form.ReplaceItems(items);
                // Index -1 addresses all rows, so this clears the selection and the focus before
                // the one wanted row gets them.
                ListView_SetItemState(list.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
                ListView_SetItemState(list.list, c.SelectedBefore, LVIS_SELECTED | LVIS_FOCUSED,
                                      LVIS_SELECTED | LVIS_FOCUSED);
                const int result = form.ShowModal();
                return TReaderChoice{result, form.ItemIndex()};
            });
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, c.Expected);
    }
}

TEST(Win32FrontEnd, PinDialogMasksTheTextAndHandsItOverInWipedMemory) {
    TWin32FrontEnd ui;
    TWin32PinForm& form = ui.PinForm();
    HWND edit = form.Control(IDC_PIN_EDIT);
    // `typed` is UTF-16 and `pin` the UTF-8 expected from it: "żółć ę" is six characters and
    // eleven bytes.
    struct Case {
        std::wstring typed;
        enum { Enter, ClickOk, Close } how;
        int result;
        std::string pin;
    } cases[] = {
        {L"1234", Case::Enter, mrOk, "1234"},
        {L"żółć ę", Case::ClickOk, mrOk, "żółć ę"},
        {L"", Case::Enter, mrOk, ""},
        {L"9876", Case::Close, mrCancel, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.typed.size()) + " typed");
        // Whatever an earlier use left in the box is gone before the dialog shows.
        SetWindowTextW(edit, L"left over");
        // Holds text so that a cancelled dialog has to clear the buffer and cannot pass by leaving
        // it alone.
        SecureBuffer pin("stale");
        // A marker no case types. If the user's part does not run, the comparison after the dialog
        // fails, even for the case that types nothing.
        std::wstring seen = L"not seen";
        const int result = WhileModal(
            form.Handle(),
            [&] {
                EXPECT_EQ(Text(edit), L"");
                EXPECT_EQ(FocusOf(form.Handle()), edit);
                Type(edit, c.typed);
                // The text is read before Enter, OK or the close command is posted, because the
                // box is empty again once the dialog has ended.
                seen = Text(edit);
                // Escape is not the close box: were it, OK would not count.
                Key(edit, VK_ESCAPE);
                // The ending is posted after Escape to the same thread, so Escape is dealt with
                // first. If it ended the dialog, the cases expecting mrOk would get mrCancel.
                if (c.how == Case::Close)
                    CloseCommand(form.Handle());
                else if (c.how == Case::Enter)
                    Key(edit, VK_RETURN);
                else
                    Click(form.Control(IDOK));
            },
            [&] { return ui.AskPin(pin, {}); });
        EXPECT_EQ(seen, c.typed);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(pin.view(), c.pin);
        // Also after the close command: the form is kept for later use, and so would be a PIN left
        // in its box.
        EXPECT_EQ(Text(edit), L"") << "the box is emptied";
    }
}

// The warning sits between the box and the button, whole, in a taller
// dialog, and goes again with the next plain one.
TEST(Win32FrontEnd, PinDialogWarningLineFitsBetweenTheBoxAndTheButton) {
    TWin32FrontEnd ui;
    TWin32PinForm& form = ui.PinForm();
    HWND warning = form.Control(IDC_PIN_WARNING);
    const int dpi = WindowDpi(form.Handle());
    // The plain case comes last, straight after the two-line text, so the height has to return
    // from its largest to the 81 of a dialog without a warning.
    const std::u16string warnings[] = {
        u"Uwaga: wcześniej wprowadzono błędny kod PIN.",
        u"Uwaga: to ostatnia próba przed zablokowaniem karty.", u"Błędny kod PIN.",
        u"Błędny kod PIN.\nUwaga: to ostatnia próba przed zablokowaniem karty.", u""};
    for (const std::u16string& text : warnings) {
        SCOPED_TRACE(text.size());
        SecureBuffer pin;
        WhileModal(
            form.Handle(),
            [&] {
                EXPECT_EQ(IsWindowVisible(warning) != FALSE, !text.empty());
                EXPECT_EQ(ClientSize(form.Handle()).cx, MulDiv(295, dpi, 96));
                if (text.empty()) {
                    EXPECT_EQ(ClientSize(form.Handle()).cy, MulDiv(81, dpi, 96));
                } else {
                    EXPECT_EQ(Text(warning), std::wstring(text.begin(), text.end()));
                    EXPECT_GT(ClientSize(form.Handle()).cy, MulDiv(81, dpi, 96));
                    // Turns a control's screen rectangle into the form's client coordinates; a
                    // RECT is passed as its two corner points. The positions can then be compared
                    // with each other and with the client size.
                    auto rect = [&](HWND w) {
                        RECT r{};
                        GetWindowRect(w, &r);
                        MapWindowPoints(nullptr, form.Handle(), reinterpret_cast<POINT*>(&r), 2);
                        return r;
                    };
                    const RECT line = rect(warning);
                    // The bottom of a RECT lies just outside it, so equal values mean that the two
                    // controls touch without sharing a pixel row.
                    EXPECT_GE(line.top, rect(form.Control(IDC_PIN_EDIT)).bottom);
                    EXPECT_LE(line.bottom, rect(form.Control(IDOK)).top);
                    EXPECT_GE(line.left, 0);
                    EXPECT_LE(line.right, ClientSize(form.Handle()).cx);
                    EXPECT_LE(rect(form.Control(IDOK)).bottom, ClientSize(form.Handle()).cy);
                    // The text is laid out whole inside the line's box.
                    HDC dc = GetDC(warning);
                    // A window's DC starts with the system font, so the label's own has to be
                    // selected before measuring. The old one goes back before the DC is released.
                    HGDIOBJ old = SelectObject(
                        dc, reinterpret_cast<HFONT>(SendMessageW(warning, WM_GETFONT, 0, 0)));
                    const std::wstring wide(text.begin(), text.end());
                    RECT need{0, 0, line.right - line.left, 0};
                    // DT_CALCRECT draws nothing and sets `need` to the size the text takes when
                    // wrapped at the line's width. A single word wider than the line makes `need`
                    // wider than it was given, which the second check below catches.
                    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &need,
                              DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
                    SelectObject(dc, old);
                    ReleaseDC(warning, dc);
                    EXPECT_GE(line.bottom - line.top, need.bottom);
                    EXPECT_LE(need.right, line.right - line.left);
                }
                Key(form.Control(IDC_PIN_EDIT), VK_RETURN);
            },
            [&] { return ui.AskPin(pin, text); });
    }
}

// A card arrives in the second reader while the user has it selected: the
// list shows the token and the selection stays on that reader. From a
// worker the poll runs on the worker.
TEST(Win32FrontEnd, RebuiltReaderListKeepsTheSelection) {
    TWin32FrontEnd ui;
    TWin32ReaderForm& form = ui.SelectCardReaderForm();
    const TListView list{form.Control(IDC_CARD_READERS)};
    const std::vector<TReaderItem> before = {{u"Reader A Token:Moja karta", true},
                                             {u"Reader B Token:", false}};
    const std::vector<TReaderItem> after = {{u"Reader A Token:Moja karta", true},
                                            {u"Reader B Token:Nowa karta", true}};
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker" : "on the windows' thread");
        // Set on the user's thread and read in the poll. Holding the new list back until row 1 is
        // selected makes sure that the rebuild happens under the user's choice and not before it.
        std::atomic<bool> chosen = false;
        // The && stops before the increment until the choice is made, so this counts only later
        // polls: the first gives the new list, the next ones report no change.
        std::atomic<int> polls = 0;
        std::thread::id pollThread;
        const TReaderPoll poll = [&]() -> std::optional<std::vector<TReaderItem>> {
            pollThread = std::this_thread::get_id();
            // The new list only once the user has chosen the second reader.
            return chosen && ++polls == 1 ? std::optional(after) : std::nullopt;
        };
        TReaderChoice choice;
        std::thread::id caller;
        bool rebuilt = false;
        auto select = [&] {
            caller = std::this_thread::get_id();
            choice = ui.SelectReader(u"Wybierz czytnik kart", before, poll);
        };
        // In the second round three threads take part: this one runs the windows, the worker makes
        // the call and polls, and the user acts. `choice` and `pollThread` are read only when all
        // of it is over.
        WhileModal(
            form.Handle(),
            [&] {
                list.Choose(1);
                chosen = true;
                // If the list does not change within five seconds, the lambda goes on and clicks
                // OK anyway, so the dialog ends and the check on `rebuilt` reports it.
                rebuilt = WaitFor([&] { return list.Caption(1) == L"Reader B Token:Nowa karta"; });
                EXPECT_EQ(list.Selected(), 1) << "the selection stays";
                EXPECT_EQ(list.Count(), 2);
                EXPECT_EQ(list.Image(1), TWin32ReaderForm::TokenPresentImage);
                Click(form.Control(IDOK));
            },
            [&] {
                if (fromWorker)
                    ui.RunTokenWork(select);
                else
                    select();
                return 0;
            });
        EXPECT_TRUE(rebuilt) << "the list was not rebuilt";
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, 1);
        EXPECT_EQ(pollThread, caller) << "the poll runs where the dialog was asked for";
    }
}

// A reader the check refuses keeps the dialog open with the check's text
// above the button, the list giving it room and the window its size; the
// next reader accepted ends it. The next use starts without the line.
TEST(Win32FrontEnd, RefusedReaderShowsTheMessageLineAndTheDialogStays) {
    TWin32FrontEnd ui;
    TWin32ReaderForm& form = ui.SelectCardReaderForm();
    const TListView list{form.Control(IDC_CARD_READERS)};
    HWND message = form.Control(IDC_READER_MESSAGE);
    const int dpi = WindowDpi(form.Handle());
    const std::wstring noCard = L"W wybranym czytniku nie ma karty.";
    // The controls' rectangles in the form's client coordinates, so that they can be compared with
    // each other wherever the dialog stands on the screen.
    auto rect = [&](HWND w) {
        RECT r{};
        GetWindowRect(w, &r);
        MapWindowPoints(nullptr, form.Handle(), reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker" : "on the windows' thread");
        std::vector<std::pair<int, std::thread::id>> checked;
        // The answer depends on the row alone: a text refuses it and nullopt accepts it. Row 0 is
        // refused although its item has a token, so the dialog has to ask the check and not go by
        // the flag.
        const TReaderCheck check = [&](int index) -> std::optional<UString> {
            checked.emplace_back(index, std::this_thread::get_id());
            return index == 0 ? std::optional<UString>(u"W wybranym czytniku nie ma karty.")
                              : std::nullopt;
        };
        TReaderChoice choice;
        std::thread::id caller;
        bool shown = false;
        auto select = [&] {
            caller = std::this_thread::get_id();
            choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders, {}, check);
        };
        WhileModal(
            form.Handle(),
            [&] {
                EXPECT_FALSE(IsWindowVisible(message)) << "a new use starts without the line";
                // Taken while the line is hidden; once the line is shown the list has to end
                // higher than this.
                const LONG fullList = rect(list.list).bottom;
                list.Choose(0);
                Click(form.Control(IDOK));
                // The click is only posted, and in the second round the check runs on the worker,
                // so the line appears some time later and has to be waited for.
                shown = WaitFor([&] { return IsWindowVisible(message) != FALSE; });
                EXPECT_TRUE(IsWindowVisible(form.Handle())) << "the dialog stays";
                EXPECT_EQ(Text(message), noCard);
                EXPECT_EQ(ClientSize(form.Handle()).cx, MulDiv(645, dpi, 96));
                EXPECT_EQ(ClientSize(form.Handle()).cy, MulDiv(337, dpi, 96));
                const RECT line = rect(message);
                EXPECT_LT(rect(list.list).bottom, fullList);
                EXPECT_GE(line.top, rect(list.list).bottom);
                EXPECT_LE(line.bottom, rect(form.Control(IDOK)).top);
                // The text is laid out whole inside the line's box.
                HDC dc = GetDC(message);
                HGDIOBJ old = SelectObject(
                    dc, reinterpret_cast<HFONT>(SendMessageW(message, WM_GETFONT, 0, 0)));
                // Only the width is given; the height needed comes from the measuring call below,
                // in the label's own font.
                RECT need{0, 0, line.right - line.left, 0};
                DrawTextW(dc, noCard.c_str(), static_cast<int>(noCard.size()), &need,
                          DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
                SelectObject(dc, old);
                ReleaseDC(message, dc);
                EXPECT_GE(line.bottom - line.top, need.bottom);
                EXPECT_LE(need.right, line.right - line.left);
                // Row 1 is the one the check accepts, so this second click ends the dialog and
                // lets WhileModal return.
                list.Choose(1);
                Click(form.Control(IDOK));
            },
            [&] {
                if (fromWorker)
                    ui.RunTokenWork(select);
                else
                    select();
                return 0;
            });
        EXPECT_TRUE(shown) << "the message line was not shown";
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, 1);
        // The elements are read by index below. Two checks for two clicks also shows that no row
        // was checked without a click.
        ASSERT_EQ(checked.size(), 2u);
        EXPECT_EQ(checked[0].first, 0);
        EXPECT_EQ(checked[1].first, 1);
        EXPECT_EQ(checked[0].second, caller) << "the check runs where the dialog was asked for";
    }
}

// The token work blocks on its own thread while this one keeps handling
// messages; the dialogs the work asks for open here and answer it there,
// and a failure on this side is thrown on the work's.
TEST(Win32FrontEnd, TokenWorkRunsOnAThreadOfItsOwnAndItsDialogsOnTheWindowsThread) {
    TWin32FrontEnd ui;
    ui.ShowStatusWindow();
    HWND status = ui.StatusForm()->Handle();
    const DWORD windowsThread = GetCurrentThreadId();
    // Set by the work just before it sleeps, so that the user's thread sends its message while the
    // work is really blocked.
    std::atomic<bool> blocked = false;
    std::atomic<bool> answered = false;
    DWORD readerThread = 0;
    std::thread user([&] {
        // A message the windows' thread must answer while the work is blocked.
        if (!WaitFor([&] { return blocked.load(); }))
            return;
        // WM_NULL does nothing, so an answer only shows that the thread handles messages. The
        // limit of 300 ms is well below the one second the work sleeps, so an answer in time
        // cannot come from a thread that waits for the work to end.
        answered = SendMessageTimeoutW(status, WM_NULL, 0, 0, SMTO_BLOCK, 300, nullptr) != 0;
        HWND reader = ui.SelectCardReaderForm().Handle();
        if (!WaitFor([&] { return IsWindowVisible(reader) != FALSE; }))
            return;
        // A window belongs to the thread that created it. This has to be the windows' thread even
        // though the dialog was asked for by the worker.
        readerThread = GetWindowThreadProcessId(reader, nullptr);
        TListView{ui.SelectCardReaderForm().Control(IDC_CARD_READERS)}.Choose(1);
        Click(ui.SelectCardReaderForm().Control(IDOK));
    });

    std::thread::id workThread;
    DWORD failedOn = 0;
    std::string failure;
    TReaderChoice choice;
    // Handles messages on this thread until the work has finished, so the plain variables the work
    // writes can be read afterwards.
    ui.RunTokenWork([&] {
        workThread = std::this_thread::get_id();
        ui.ShowStatus(u"Generowanie wniosku certyfikacyjnego...");
        blocked = true;
        std::this_thread::sleep_for(1s);
        choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders);
        try {
            // The lambda runs on the windows' thread while the work waits for it. Its exception
            // has to cross back to be caught here; thrown on in the message loop, it would miss
            // the work that asked.
            ui.OnGuiThread([&] {
                failedOn = GetCurrentThreadId();
                throw std::runtime_error("cannot create the window");
            });
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    });
    // readerThread is written by the user's thread, so it is read only after the join.
    user.join();
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_TRUE(answered) << "the windows' thread stood still";
    EXPECT_EQ(readerThread, windowsThread);
    EXPECT_EQ(choice.ModalResult, mrOk);
    EXPECT_EQ(choice.ItemIndex, 1);
    EXPECT_EQ(failedOn, windowsThread);
    EXPECT_EQ(failure, "cannot create the window");
    EXPECT_EQ(ui.StatusForm()->Status(), u"Generowanie wniosku certyfikacyjnego...");
}

TEST(Win32FrontEnd, ShowStatusPaintsTheLineBeforeReturning) {
    TWin32FrontEnd ui;
    EXPECT_EQ(ui.StatusForm(), nullptr);
    ui.ShowStatusWindow();
    TWin32StatusForm* form = ui.StatusForm();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(IsWindowVisible(form->Handle()));

    // Called from a worker, so the line has to be set and painted on the windows' thread before
    // ShowStatus returns to the work.
    ui.RunTokenWork([&] { ui.ShowStatus(u"Generowanie wniosku certyfikacyjnego..."); });
    EXPECT_EQ(form->Status(), u"Generowanie wniosku certyfikacyjnego...");
    // Nothing of the window is left to paint.
    EXPECT_FALSE(GetUpdateRect(form->Handle(), nullptr, FALSE));
    // The line is a window of its own with its own area to repaint, so asking the form alone would
    // not cover it.
    EXPECT_FALSE(GetUpdateRect(form->Control(IDC_STATUS_LINE), nullptr, FALSE));

    // A second status window takes the later lines.
    ui.ShowStatusWindow();
    // The first form has to stay alive, since its last line is read through the old pointer below.
    ASSERT_NE(ui.StatusForm(), form);
    ui.ShowStatus(u"Zapis wniosku...");
    EXPECT_EQ(ui.StatusForm()->Status(), u"Zapis wniosku...");
    EXPECT_EQ(form->Status(), u"Generowanie wniosku certyfikacyjnego...");
}

TEST(Win32FrontEnd, MessageBoxesHaveTheTitleOneOkButtonAndTheirIcon) {
    TWin32FrontEnd ui;
    // `stopIcon` separates the two kinds of box: the startup error shows an icon and the plain
    // message none.
    struct Case {
        std::function<void(const UString&)> show;
        bool stopIcon;
    } cases[] = {
        {[&](const UString& t) { ui.ShowMessage(t); }, false},
        {[&](const UString& t) { ui.ShowStartupError(t); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopIcon);
        bool seen = false;
        // The box has no handle before it is shown, so WhileModal cannot be used; a thread for
        // each case looks for it by class and title.
        std::thread user([&] {
            HWND box = nullptr;
            if (!WaitFor([&] {
                    // "#32770" is the system's window class for dialogs, message boxes included.
                    // The title is compared whole, so a status window, whose caption only begins
                    // the same way, is not taken for the box.
                    box = FindWindowW(L"#32770", L"Quorvel Riza");
                    return box != nullptr && IsWindowVisible(box);
                })) {
                ADD_FAILURE() << "no message box";
                return;
            }
            seen = true;
            // The message's static control, the icon's, and the buttons.
            EXPECT_EQ(Text(GetDlgItem(box, 0xFFFF)), L"Błąd <b>PKCS#11</b> & więcej");
            EXPECT_NE(GetDlgItem(box, IDOK), nullptr);
            int buttons = 0, icons = 0;
            // Walks the box's direct children from first to last. Hidden ones are skipped, so the
            // counts reflect what the user sees.
            for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                if (!IsWindowVisible(child))
                    continue;
                wchar_t name[32] = {};
                GetClassNameW(child, name, 32);
                buttons += std::wstring(name) == L"Button";
                // The text and the icon are both statics. An icon counts only if the type within
                // the mask is SS_ICON and an image is really set, so an empty placeholder does not
                // pass.
                icons += std::wstring(name) == L"Static" &&
                         (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                         SendMessageW(child, STM_GETICON, 0, 0) != 0;
            }
            EXPECT_EQ(buttons, 1);
            EXPECT_EQ(icons, c.stopIcon ? 1 : 0);
            // Posts the command of the OK button, which ends the box and lets `show` return.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        });
        // The tags and the "&" have to come through literally, neither read as markup nor turned
        // into a mnemonic.
        c.show(u"Błąd <b>PKCS#11</b> & więcej");
        // Joined before `seen` is read, and before the thread object goes out of scope, where a
        // joinable thread would end the program.
        user.join();
        EXPECT_TRUE(seen);
    }
}

} // namespace
} // namespace qr::ui
