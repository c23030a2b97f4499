/*
 * Runs a status window, a reader dialog and a PIN dialog on one shared base that owns the window,
 * its two fonts and a hand-written modal loop. Create passes the form's pointer to the dialog
 * procedure, which routes later messages to the virtual OnMessage; derived forms handle their own
 * and pass the rest to the base. EndModal merely stores a result, and the loop in ShowModal stops
 * once it sees one. Layout is redone in pixels whenever the DPI, a message line or the status
 * window's size changes, so LayOut must bear repeated calls. Replacement fonts and images reach
 * the controls before the old ones are freed.
 */
#include "ui/Win32Forms.h"

#include "platform/WinText.h"
#include "ui/FormTexts.h"
#include "ui/ReaderSelection.h"
#include "ui/Win32ReaderImages.h"
#include "ui/Win32Resources.h"

#include <windows.h>
// Needs the types of <windows.h> first.
#include <algorithm>
#include <cwchar>
#include <imm.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace qr::ui {

namespace {

// Timer ids are per window, so this one need only be unique within the reader form.
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 1000;

// Calls a function of user32 that older Windows lack, or returns `Fallback`.
template <class Fn, class... Args>
auto CallUser32(const char* Name, decltype(std::declval<Fn>()(std::declval<Args>()...)) Fallback,
                Args... args) {
    // The result of GetProcAddress is cast to Fn below, so Fn must be the pointer type and not the
    // bare function type.
    static_assert(std::is_pointer_v<Fn>);
    // No reference is taken on the module and none needs releasing: user32 stays loaded, as this
    // program's windows depend on it.
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"user32.dll"), Name);
    if (proc == nullptr)
        return Fallback;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc))(args...);
}

// The reported length can be larger than the text, so it serves just to size the buffer, with one
// more character for the terminator. The count really copied then sets the final size; an empty
// window gives an empty string.
std::wstring WindowText(HWND Window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(Window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(Window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Negative sizes become 0, so a layout with too little room collapses a control instead of passing
// on a negative extent. Stacking order and activation stay as they are.
void Place(HWND Control, int X, int Y, int Width, int Height) {
    SetWindowPos(Control, nullptr, X, Y, std::max(Width, 0), std::max(Height, 0),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace

// Asks for the window's own DPI first. A null window, a Windows without that function or an answer
// of 0 falls through to the DPI of the screen's device context, and 96 is the last resort, so
// callers can divide by the result.
int WindowDpi(HWND Window) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    if (Window != nullptr) {
        const UINT dpi = CallUser32<GetDpiForWindowFn>("GetDpiForWindow", 0u, Window);
        if (dpi != 0)
            return static_cast<int>(dpi);
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

TFontHandle MakeFormFont(int Dpi, int PointSize, bool Bold) {
    LOGFONTW font{};
    // A negative lfHeight asks for the character height without internal leading. Points are 1/72
    // inch: 8 points at 96 DPI give -11, at 144 DPI -16. A negative PointSize counts 96-DPI
    // pixels: -13 gives -13 at 96 DPI and -20 at 144.
    font.lfHeight = PointSize > 0 ? -MulDiv(PointSize, Dpi, 72) : -MulDiv(-PointSize, Dpi, 96);
    font.lfWeight = Bold ? FW_BOLD : FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    std::wcscpy(font.lfFaceName, L"Tahoma");
    return TFontHandle(CreateFontIndirectW(&font));
}

// ---- TWin32Form

void TWin32Form::Create(int TemplateId) {
    // The last argument arrives as LParam of WM_INITDIALOG, where DialogProc stores it. A null
    // parent makes this a top-level window.
    HWND window =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TemplateId), nullptr,
                           &TWin32Form::DialogProc, reinterpret_cast<LPARAM>(this));
    if (window == nullptr)
        throw std::runtime_error("cannot create the window " + std::to_string(TemplateId) +
                                 " (error " + std::to_string(GetLastError()) + ")");
    // The handle must be stored before SetDpi below: that calls LayOut, which reaches the controls
    // through Handle(). Until now DialogProc has ignored this window's messages.
    window_.reset(window);
    // Windows 10 would scale the template's fonts and controls on its own
    // when the DPI changes; the forms do it themselves, in pixels.
    using SetBehaviourFn = BOOL(WINAPI*)(HWND, int, int);
    // Passed twice below: first as the mask of the settings to change, then as their new values.
    constexpr int kDisableAll = 1;
    CallUser32<SetBehaviourFn>("SetDialogDpiChangeBehavior", FALSE, window, kDisableAll,
                               kDisableAll);
    // The application's icon for the title bar and the task bar, when the
    // program carries one.
    HINSTANCE program = GetModuleHandleW(nullptr);
    // Each size is loaded separately so that the small icon need not be shrunk from the big one.
    // LR_SHARED leaves the icons to the system, so they are not destroyed here. A missing icon is
    // skipped.
    for (const auto& [which, metric] : {std::pair{ICON_SMALL, SM_CXSMICON}, {ICON_BIG, SM_CXICON}})
        if (HANDLE icon = LoadImageW(program, MAKEINTRESOURCEW(IDI_APPLICATION_ICON), IMAGE_ICON,
                                     GetSystemMetrics(metric), GetSystemMetrics(metric),
                                     LR_DEFAULTCOLOR | LR_SHARED))
            SendMessageW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
    // Last, as it makes the fonts and runs the derived LayOut. The virtual call reaches the
    // derived form because Create is called from that form's constructor.
    SetDpi(WindowDpi(window));
}

// Rebuilds what depends on the DPI. The direct children first get the normal font; LayOut comes
// after, since it gives some of them a different one and measures text with the new fonts. The
// swapped-out fonts are freed on return, when no control uses them any more.
void TWin32Form::SetDpi(int Dpi) {
    dpi_ = Dpi;
    // The controls take the new fonts before the old ones go.
    TFontHandle font = MakeFormFont(Dpi, 8);
    TFontHandle bold = MakeFormFont(Dpi, 8, true);
    std::swap(font_, font);
    std::swap(bold_, bold);
    for (HWND child = GetWindow(Handle(), GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    LayOut();
}

// The frame's thickness is measured as window size minus client size and added to the scaled
// client size. With a frame of 16 by 39 pixels at 144 DPI, a width of 200 becomes 300 + 16 = 316.
// The top left corner stays in place.
void TWin32Form::SetClientSize(int Width, int Height) {
    RECT window{}, client{};
    GetWindowRect(Handle(), &window);
    GetClientRect(Handle(), &client);
    const int frameWidth = (window.right - window.left) - client.right;
    const int frameHeight = (window.bottom - window.top) - client.bottom;
    SetWindowPos(Handle(), nullptr, 0, 0, Scale(Width) + frameWidth, Scale(Height) + frameHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int TWin32Form::LineHeight(HFONT Font) const {
    HDC dc = GetDC(Handle());
    // The previous font goes back into the context before its release, so the form's font is not
    // left selected there.
    HGDIOBJ old = SelectObject(dc, Font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(Handle(), dc);
    return metrics.tmHeight;
}

// The work area leaves out the task bar and need not start at 0, hence the added left and top. In
// a work area 1920 wide starting at 0, a window 400 wide lands at 760.
void TWin32Form::CentreOnScreen() {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT r{};
    GetWindowRect(Handle(), &r);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    SetWindowPos(Handle(), nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int TWin32Form::ShowModal() {
    // Clears the result of the previous run, which would otherwise end the loop before its first
    // message.
    modalResult_ = mrNone;
    // Set before the window appears, as OnMessage ignores the close command and the button while
    // it is false.
    modal_ = true;
    CentreOnScreen();
    ShowWindow(Handle(), SW_SHOWNORMAL);
    SetForegroundWindow(Handle());
    Shown();
    MSG msg{};
    while (modalResult_ == mrNone) {
        // The null window filter fetches messages for all windows of this thread, so other forms
        // keep painting and their timers keep running during this loop.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // A quit request is for the outermost loop: pass it on.
            PostQuitMessage(static_cast<int>(msg.wParam));
            modalResult_ = mrCancel;
        } else if (got < 0) {
            // The call failed and msg holds nothing usable, so the dialog ends as cancelled
            // instead of dispatching it.
            modalResult_ = mrCancel;
        } else if (!IsDialogMessageW(Handle(), &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    modal_ = false;
    // Hidden, not destroyed: the controls keep their contents, so callers can still read them
    // after the return.
    ShowWindow(Handle(), SW_HIDE);
    return modalResult_;
}

bool TWin32Form::OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) {
    switch (Message) {
    case WM_DPICHANGED: {
        // The system proposes a rectangle for the new DPI. It is applied before SetDpi so that
        // LayOut works on the moved window; forms whose LayOut sets the client size then override
        // the proposed size.
        const auto* suggested = reinterpret_cast<const RECT*>(LParam);
        SetWindowPos(Handle(), nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        SetDpi(HIWORD(WParam));
        Result = TRUE;
        return true;
    }
    // Reported as handled even when the form is not modal, so a close command never destroys a
    // window that is to be shown again.
    case WM_CLOSE:
        // The system's close command; the dialog manager would turn it into
        // IDCANCEL, which Escape gives as well.
        if (modal_)
            EndModal(mrCancel);
        Result = TRUE;
        return true;
    case WM_COMMAND:
        // Sent by the button and by Enter alike. Outside a modal run it is swallowed.
        if (LOWORD(WParam) == IDOK) {
            if (modal_)
                EndModal(mrOk);
            Result = TRUE;
            return true;
        }
        if (LOWORD(WParam) == IDCANCEL) {
            // Escape: these forms have no cancel control.
            Result = TRUE;
            return true;
        }
        return false;
    default:
        return false;
    }
}

INT_PTR CALLBACK TWin32Form::DialogProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    if (Message == WM_INITDIALOG) {
        // Messages sent before this one find a null pointer below and get the default handling.
        SetWindowLongPtrW(Window, DWLP_USER, LParam);
        // Focus is placed when the form is shown, not here.
        return FALSE;
    }
    auto* form = reinterpret_cast<TWin32Form*>(GetWindowLongPtrW(Window, DWLP_USER));
    // Messages of the creation itself wait for the form to hold its window.
    if (form == nullptr || form->Handle() == nullptr)
        return FALSE;
    INT_PTR result = FALSE;
    try {
        if (form->OnMessage(Message, WParam, LParam, result)) {
            // A dialog procedure returns whether it handled the message, and the message's own
            // result goes into DWLP_MSGRESULT. WM_CTLCOLORSTATIC is an exception: its brush is the
            // direct return value.
            SetWindowLongPtrW(Window, DWLP_MSGRESULT, result);
            return Message == WM_CTLCOLORSTATIC ? result : TRUE;
        }
    } catch (...) {
        // Nothing may unwind through the system's dialog manager.
    }
    // Also reached after an exception: the message then counts as unhandled and gets the default
    // treatment.
    return FALSE;
}

// ---- TWin32StatusForm

TWin32StatusForm::TWin32StatusForm() {
    Create(IDD_STATUS_FORM);
    // Create has laid the form out at the template's size; a change of size here sends WM_SIZE,
    // which lays it out again.
    SetClientSize(QR_STATUS_FORM_WIDTH, QR_STATUS_FORM_HEIGHT);
    CentreOnScreen();
}

void TWin32StatusForm::LayOut() {
    if (Handle() == nullptr)
        return;
    SendMessageW(Control(IDC_STATUS_LABEL1), WM_SETFONT, reinterpret_cast<WPARAM>(BoldFont()),
                 FALSE);
    RECT client{};
    GetClientRect(Handle(), &client);
    const int top = Scale(10);
    const int boldHeight = LineHeight(BoldFont());
    Place(Control(IDC_STATUS_LABEL1), 0, top, client.right, boldHeight);
    Place(Control(IDC_STATUS_LINE), 0, top + boldHeight + Scale(30), client.right,
          LineHeight(Font()));
    InvalidateRect(Handle(), nullptr, TRUE);
}

bool TWin32StatusForm::OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) {
    if (Message == WM_SIZE) {
        LayOut();
        // Left unhandled so that the dialog's default handling of the new size still takes place.
        return false;
    }
    return TWin32Form::OnMessage(Message, WParam, LParam, Result);
}

void TWin32StatusForm::SetStatus(const UString& Text) {
    SetWindowTextW(Control(IDC_STATUS_LINE), WideFromText(Text).c_str());
}

// The label itself is the one store of the text, so this reads back what SetStatus wrote.
UString TWin32StatusForm::Status() const {
    return TextFromWide(WindowText(Control(IDC_STATUS_LINE)));
}

// ---- TWin32ReaderForm

TWin32ReaderForm::TWin32ReaderForm() {
    // Runs LayOut, which fetches list_ and makes its font and images; the item methods depend on
    // that.
    Create(IDD_READER_FORM);
}

// Destroy empties the handle before the window goes, so DialogProc ignores the messages that
// destruction sends, and none reaches a form that is partly gone.
TWin32ReaderForm::~TWin32ReaderForm() {
    // The list view lets go of its font and images (the form's, as the
    // list shares them) before they go.
    Destroy();
}

void TWin32ReaderForm::MakeImages() {
    // The list takes the new images before the old ones go.
    TImageListHandle images = MakeReaderImages(Scale(32));
    // The icon view draws from the normal list; the small one is set to the same images, so both
    // slots are replaced before the old list is freed.
    ListView_SetImageList(list_, images.get(), LVSIL_NORMAL);
    ListView_SetImageList(list_, images.get(), LVSIL_SMALL);
    images_ = std::move(images);
}

void TWin32ReaderForm::LayOut() {
    if (Handle() == nullptr)
        return;
    list_ = Control(IDC_CARD_READERS);
    TFontHandle listFont = MakeFormFont(Dpi(), -13);
    SendMessageW(list_, WM_SETFONT, reinterpret_cast<WPARAM>(listFont.get()), FALSE);
    listFont_ = std::move(listFont);
    MakeImages();
    ListView_SetIconSpacing(list_, Scale(150), Scale(100));

    SetClientSize(QR_READER_FORM_WIDTH, QR_READER_FORM_HEIGHT);
    RECT client{};
    GetClientRect(Handle(), &client);
    const int labelHeight = LineHeight(Font()) + Scale(4);
    const int buttonHeight = Scale(25);
    HWND message = Control(IDC_READER_MESSAGE);
    SendMessageW(message, WM_SETFONT, reinterpret_cast<WPARAM>(BoldFont()), FALSE);
    const int messageHeight = message_.empty() ? 0 : LineHeight(BoldFont()) + Scale(8);
    Place(Control(IDC_READER_LABEL), Scale(3), 0, client.right - Scale(6), labelHeight);
    Place(list_, 0, labelHeight, client.right,
          client.bottom - labelHeight - messageHeight - buttonHeight);
    // The 8 spare pixels are split into 4 above and 4 below the text. Without a message the height
    // would be -8 and is held at 0.
    Place(message, Scale(3), client.bottom - buttonHeight - messageHeight + Scale(4),
          client.right - Scale(6), std::max(messageHeight - Scale(8), 0));
    Place(Control(IDOK), 0, client.bottom - buttonHeight, client.right, buttonHeight);
    // Items do not move by themselves to suit the new width and spacing.
    ListView_Arrange(list_, LVA_DEFAULT);
}

void TWin32ReaderForm::SetCaption(const UString& Caption) {
    SetWindowTextW(Handle(), WideFromText(Caption).c_str());
}

void TWin32ReaderForm::ClearItems() {
    ListView_DeleteAllItems(list_);
}

void TWin32ReaderForm::ReplaceItems(const std::vector<TReaderItem>& Items) {
    // Read first, as deleting the items loses the selection. It is a position and not a caption:
    // position 2 survives a new list of three, while a list of two falls back to the first token.
    const int selected = ItemIndex();
    // Painting is off while the list is rebuilt, so the regular polling does not make it flicker.
    // It must be switched on again and the list invalidated, or the new items stay undrawn.
    SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
    ListView_DeleteAllItems(list_);
    int row = 0;
    for (const TReaderItem& item : Items) {
        // pszText points into this string, so it has to live until the insertion below has copied
        // it.
        std::wstring caption = WideFromText(item.Caption);
        LVITEMW entry{};
        entry.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
        entry.iItem = row;
        entry.pszText = caption.data();
        entry.iImage = item.TokenPresent ? TokenPresentImage : TokenAbsentImage;
        entry.lParam = entry.iImage;
        ListView_InsertItem(list_, &entry);
        ++row;
    }
    if (selected >= 0 && selected < row)
        Select(selected);
    else
        SelectFirstToken();
    SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list_, nullptr, TRUE);
}

int TWin32ReaderForm::ItemIndex() const {
    // Starting from -1 searches from the first item; the list view itself answers -1 when it finds
    // none.
    return ListView_GetNextItem(list_, -1, LVNI_SELECTED);
}

void TWin32ReaderForm::Select(int Index) {
    // Index -1 addresses all items, so the old selection and focus go first. A negative Index
    // therefore leaves nothing selected.
    ListView_SetItemState(list_, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (Index < 0)
        return;
    ListView_SetItemState(list_, Index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    ListView_EnsureVisible(list_, Index, FALSE);
}

// The picture index stored with each row tells whether a token is present, so no second copy of
// the items is kept. A row that cannot be read counts as having no token.
void TWin32ReaderForm::SelectFirstToken() {
    Select(FirstTokenItem(ListView_GetItemCount(list_), [this](int row) {
        LVITEMW entry{};
        entry.mask = LVIF_IMAGE;
        entry.iItem = row;
        return ListView_GetItem(list_, &entry) && entry.iImage == TokenPresentImage;
    }));
}

void TWin32ReaderForm::SetMessage(const UString& Text) {
    // Stored before LayOut, which reserves room for the line depending on whether message_ is
    // empty.
    message_ = Text;
    SetWindowTextW(Control(IDC_READER_MESSAGE), WideFromText(Text).c_str());
    ShowWindow(Control(IDC_READER_MESSAGE), Text.empty() ? SW_HIDE : SW_SHOWNA);
    LayOut();
}

UString TWin32ReaderForm::Message() const {
    return message_;
}

// Does nothing unless the dialog is open. A position outside the list keeps the current selection
// but still ends the dialog with mrOk.
void TWin32ReaderForm::Accept(int ItemIndex) {
    if (!IsModalOpen())
        return;
    if (ItemIndex >= 0 && ItemIndex < ListView_GetItemCount(list_))
        Select(ItemIndex);
    EndModal(mrOk);
}

int TWin32ReaderForm::ShowModal(const TReaderPoll& Poll,
                                std::function<void(int ItemIndex)> Chosen) {
    chosen_ = std::move(Chosen);
    SetMessage({});
    SelectFirstToken();
    // Holds the address of the caller's object, not a copy, so it is valid during this call alone
    // and is reset before the return. An empty Poll starts no timer.
    poll_ = Poll ? &Poll : nullptr;
    if (poll_ != nullptr)
        SetTimer(Handle(), kPollTimer, kPollMs, nullptr);
    const int result = TWin32Form::ShowModal();
    if (poll_ != nullptr)
        KillTimer(Handle(), kPollTimer);
    poll_ = nullptr;
    chosen_ = nullptr;
    return result;
}

void TWin32ReaderForm::Shown() {
    // With TRUE the parameter is a control's handle. This message, unlike a bare SetFocus, also
    // keeps the dialog's default button in order.
    SendMessageW(Handle(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(list_), TRUE);
}

bool TWin32ReaderForm::OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) {
    if (Message == WM_TIMER && WParam == kPollTimer) {
        // Polling runs on this thread inside the message loop, so the dialog stands still while it
        // lasts. An empty answer leaves the list alone. The null test covers a tick still queued
        // after the timer was stopped.
        if (poll_ != nullptr)
            if (std::optional<std::vector<TReaderItem>> now = (*poll_)())
                ReplaceItems(*now);
        Result = 0;
        return true;
    }
    // Without Chosen, or with no reader selected, the base form takes the button and ends with
    // mrOk, so ItemIndex() can then be -1.
    if (Message == WM_COMMAND && LOWORD(WParam) == IDOK && chosen_ && IsModalOpen() &&
        ItemIndex() >= 0) {
        // Copied: the call may end the dialog, which lets go of chosen_.
        const std::function<void(int)> chosen = chosen_;
        chosen(ItemIndex());
        Result = TRUE;
        return true;
    }
    // The system asks for a label's colours before drawing it: WParam is its device context,
    // LParam its window. The brush returned fills the background and belongs to the system, so it
    // must not be deleted.
    if (Message == WM_CTLCOLORSTATIC &&
        reinterpret_cast<HWND>(LParam) == Control(IDC_READER_MESSAGE)) {
        HDC dc = reinterpret_cast<HDC>(WParam);
        SetTextColor(dc, RGB(0xb0, 0x00, 0x00));
        SetBkMode(dc, TRANSPARENT);
        Result = reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        return true;
    }
    return TWin32Form::OnMessage(Message, WParam, LParam, Result);
}

// ---- TWin32PinForm

TWin32PinForm::TWin32PinForm() {
    Create(IDD_PIN_FORM);
    // Common controls 6 show a bullet unless told otherwise.
    SendMessageW(Control(IDC_PIN_EDIT), EM_SETPASSWORDCHAR, L'*', 0);
    // No input method may keep a copy of what is typed here.
    ImmAssociateContextEx(Control(IDC_PIN_EDIT), nullptr, 0);
}

void TWin32PinForm::SetWarning(const UString& Warning) {
    // LayOut measures warning_, so it has to be stored before that call.
    warning_ = Warning;
    SetWindowTextW(Control(IDC_PIN_WARNING), WideFromText(Warning).c_str());
    ShowWindow(Control(IDC_PIN_WARNING), Warning.empty() ? SW_HIDE : SW_SHOWNA);
    LayOut();
}

void TWin32PinForm::LayOut() {
    if (Handle() == nullptr)
        return;
    HWND warning = Control(IDC_PIN_WARNING);
    SendMessageW(warning, WM_SETFONT, reinterpret_cast<WPARAM>(BoldFont()), FALSE);
    const int margin = Scale(8);
    // Taken from the constant, not the client area, because the window's height is still to be
    // derived from the text wrapped to this width.
    const int width = Scale(QR_PIN_FORM_WIDTH) - 2 * margin;
    const int gap = Scale(4);
    int warningHeight = 0;
    if (!warning_.empty()) {
        const std::wstring text = WideFromText(warning_);
        RECT r{0, 0, width, 0};
        HDC dc = GetDC(Handle());
        HGDIOBJ old = SelectObject(dc, BoldFont());
        // DT_CALCRECT draws nothing and sets r to the wrapped text's size; as r starts at 0, its
        // bottom is the height. DT_NOPREFIX measures an ampersand as an ordinary character.
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
                  DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
        SelectObject(dc, old);
        ReleaseDC(Handle(), dc);
        warningHeight = r.bottom;
    }
    // The measured height is in real pixels but SetClientSize expects 96-DPI ones, so it is
    // converted back: 40 pixels at 144 DPI become 27, which scale up to about 40 again. The extra
    // 4 are the gap above the warning.
    SetClientSize(QR_PIN_FORM_WIDTH, QR_PIN_FORM_HEIGHT + (warningHeight > 0 ? 4 : 0) +
                                         MulDiv(warningHeight, 96, Dpi()));
    RECT client{};
    GetClientRect(Handle(), &client);
    const int lineHeight = LineHeight(Font());
    const int labelTop = Scale(4);
    const int editTop = labelTop + lineHeight + gap;
    const int editHeight = lineHeight + Scale(8);
    Place(Control(IDC_PIN_LABEL1), margin, labelTop, width, lineHeight);
    Place(Control(IDC_PIN_EDIT), margin, editTop, width, editHeight);
    Place(warning, margin, editTop + editHeight + gap, width, warningHeight);
    const int buttonWidth = Scale(75);
    const int buttonHeight = Scale(25);
    Place(Control(IDOK), (client.right - buttonWidth) / 2, client.bottom - Scale(6) - buttonHeight,
          buttonWidth, buttonHeight);
    InvalidateRect(Handle(), nullptr, TRUE);
}

// Output and box are both emptied before the dialog opens, so nothing from an earlier run shows or
// is returned. The text is taken after the loop ends, when the hidden box still holds it; a result
// other than mrOk drops it.
int TWin32PinForm::Ask(SecureBuffer& PinUtf8, const UString& Warning) {
    PinUtf8.Clear();
    TakeText(nullptr);
    SetWarning(Warning);
    const int result = ShowModal();
    TakeText(result == mrOk ? &PinUtf8 : nullptr);
    return result;
}

void TWin32PinForm::Shown() {
    SendMessageW(Handle(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Control(IDC_PIN_EDIT)), TRUE);
}

void TWin32PinForm::TakeText(SecureBuffer* PinUtf8) {
    HWND edit = Control(IDC_PIN_EDIT);
    const int length = GetWindowTextLengthW(edit);
    if (length > 0) {
        // The wide text lives only in wiped memory.
        const std::vector<std::uint8_t> zeros((static_cast<std::size_t>(length) + 1) *
                                              sizeof(wchar_t));
        SecureBuffer wide(zeros.data(), zeros.size());
        auto* text = reinterpret_cast<wchar_t*>(wide.data());
        // The buffer has room for length characters and the terminator: 4 characters need (4 + 1)
        // * 2 = 10 bytes. The count returned, not length, bounds the conversion. Viewing wchar_t
        // as char16_t works because both are 16 bits wide on Windows.
        const int got = GetWindowTextW(edit, text, length + 1);
        if (PinUtf8 != nullptr)
            *PinUtf8 =
                Utf16ToUtf8Secure(std::u16string_view(reinterpret_cast<const char16_t*>(text),
                                                      static_cast<std::size_t>(std::max(got, 0))));
        // Text of the same length replaces the box's characters where they
        // are, so its buffer no longer holds them when it is emptied.
        std::fill(text, text + length, L'0');
        // The fill stops before the terminator, so this is a proper string of exactly the old
        // length.
        SetWindowTextW(edit, text);
    }
    SetWindowTextW(edit, L"");
    // Keeps the box's undo from bringing back earlier text.
    SendMessageW(edit, EM_EMPTYUNDOBUFFER, 0, 0);
}

bool TWin32PinForm::OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) {
    // Gives the warning red letters on the dialog's own background; other labels keep the default
    // colours.
    if (Message == WM_CTLCOLORSTATIC &&
        reinterpret_cast<HWND>(LParam) == Control(IDC_PIN_WARNING)) {
        HDC dc = reinterpret_cast<HDC>(WParam);
        SetTextColor(dc, RGB(0xb0, 0x00, 0x00));
        SetBkMode(dc, TRANSPARENT);
        Result = reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        return true;
    }
    return TWin32Form::OnMessage(Message, WParam, LParam, Result);
}

} // namespace qr::ui
