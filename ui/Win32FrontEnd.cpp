#include "ui/Win32FrontEnd.h"

#include "platform/WinText.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace qr::ui {

namespace {

constexpr wchar_t kMainClass[] = L"TForm6";
constexpr wchar_t kTitle[] = L"Quorvel Riza";
// A call from another thread: the function waits where the sender is.
constexpr UINT kSentCall = WM_APP + 1;
// A call queued from another thread: the message owns the function.
constexpr UINT kPostedCall = WM_APP + 2;

LRESULT CALLBACK MainWindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) {
    switch (Message) {
    case kSentCall:
        (*reinterpret_cast<const std::function<void()>*>(LParam))();
        return 0;
    case kPostedCall: {
        const std::unique_ptr<std::function<void()>> call(
            reinterpret_cast<std::function<void()>*>(LParam));
        (*call)();
        return 0;
    }
    default:
        return DefWindowProcW(Window, Message, WParam, LParam);
    }
}

// The hidden main form: borderless, its client area 921 x 627 at 0,0, never
// shown. It owns the program's task-bar button (exactly WS_EX_APPWINDOW)
// and receives the calls of the token work.
HWND CreateMainWindow() {
    HINSTANCE program = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &MainWindowProc;
    windowClass.hInstance = program;
    windowClass.lpszClassName = kMainClass;
    // A second front end in the same process finds the class registered.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw std::runtime_error("cannot register the main window's class");
    HWND window = CreateWindowExW(0, kMainClass, kTitle, WS_POPUP, 0, 0, 921, 627, nullptr, nullptr,
                                  program, nullptr);
    if (window == nullptr)
        throw std::runtime_error("cannot create the main window (error " +
                                 std::to_string(GetLastError()) + ")");
    SetWindowLongW(window, GWL_EXSTYLE, WS_EX_APPWINDOW);
    return window;
}

void DispatchMessages() {
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

struct THandleCloser {
    void operator()(HANDLE Handle) const { CloseHandle(Handle); }
};
using TEventHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, THandleCloser>;

// The thread that made the front end: calls reach it as messages to the
// hidden main window.
class TWin32GuiThread : public TGuiThread {
public:
    TWin32GuiThread() : thread_(GetCurrentThreadId()), main_(CreateMainWindow()) {}

    HWND MainWindow() const { return main_.get(); }

    bool IsCurrent() const override { return GetCurrentThreadId() == thread_; }
    void Send(const std::function<void()>& Call) override {
        SendMessageW(main_.get(), kSentCall, 0, reinterpret_cast<LPARAM>(&Call));
    }
    void Post(std::function<void()> Call) override {
        auto call = std::make_unique<std::function<void()>>(std::move(Call));
        if (PostMessageW(main_.get(), kPostedCall, 0, reinterpret_cast<LPARAM>(call.get())))
            call.release();
        else
            throw std::runtime_error("cannot reach the windows' thread");
    }
    void RunNestedLoop(const std::function<void(std::function<void()>)>& Start) override {
        const TEventHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done)
            throw std::runtime_error("cannot create an event");
        HANDLE waitFor = done.get();
        Start([waitFor] { SetEvent(waitFor); });
        // Messages, sent calls among them, are handled until the loop ends.
        for (;;) {
            const DWORD woken = MsgWaitForMultipleObjectsEx(1, &waitFor, INFINITE, QS_ALLINPUT,
                                                            MWMO_INPUTAVAILABLE);
            if (woken == WAIT_OBJECT_0 + 1) {
                DispatchMessages();
                continue;
            }
            if (woken != WAIT_OBJECT_0)
                // Without a message queue to wait on, the loop still ends.
                WaitForSingleObject(waitFor, INFINITE);
            break;
        }
    }

private:
    DWORD thread_;
    TWindowHandle main_;
};

} // namespace

TWin32FrontEnd::TWin32FrontEnd() : TWindowedFrontEnd(std::make_unique<TWin32GuiThread>()) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    readerForm_ = std::make_unique<TWin32ReaderForm>();
    pinForm_ = std::make_unique<TWin32PinForm>();
}

TWin32FrontEnd::~TWin32FrontEnd() = default;

HWND TWin32FrontEnd::MainWindow() const {
    return static_cast<TWin32GuiThread&>(Gui()).MainWindow();
}

void TWin32FrontEnd::NewStatusWindow() {
    statusForms_.push_back(std::make_unique<TWin32StatusForm>());
    HWND window = statusForms_.back()->Handle();
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    DispatchMessages();
}

void TWin32FrontEnd::SetStatusLine(const UString& Text) {
    if (statusForms_.empty())
        return;
    TWin32StatusForm& form = *statusForms_.back();
    form.SetStatus(Text);
    // Painted now: the next step may block the token work for long.
    UpdateWindow(form.Handle());
    DispatchMessages();
}

void TWin32FrontEnd::DispatchPending() {
    DispatchMessages();
}

TReaderChoice TWin32FrontEnd::ShowReaderDialog(const UString& Caption,
                                               const std::vector<TReaderItem>& Items,
                                               const TReaderPoll& Poll,
                                               const std::function<void(int)>& Chosen) {
    TWin32ReaderForm& form = *readerForm_;
    form.SetCaption(Caption);
    // A new list: nothing of the last use stays selected.
    form.ClearItems();
    form.ReplaceItems(Items);
    const int result = form.ShowModal(Poll, Chosen);
    return TReaderChoice{result, form.ItemIndex()};
}

void TWin32FrontEnd::ShowReaderMessage(const UString& Text) {
    if (readerForm_->IsModalOpen())
        readerForm_->SetMessage(Text);
}

void TWin32FrontEnd::AcceptReader(int ItemIndex) {
    readerForm_->Accept(ItemIndex);
}

void TWin32FrontEnd::ReplaceReaders(const std::vector<TReaderItem>& Items) {
    if (readerForm_->IsModalOpen())
        readerForm_->ReplaceItems(Items);
}

int TWin32FrontEnd::ShowPinDialog(SecureBuffer& PinUtf8, const UString& Warning) {
    return pinForm_->Ask(PinUtf8, Warning);
}

void TWin32FrontEnd::ShowBox(const UString& Text, bool Stop) {
    MessageBoxW(nullptr, WideFromText(Text).c_str(), kTitle, Stop ? MB_OK | MB_ICONSTOP : MB_OK);
}

TWin32StatusForm* TWin32FrontEnd::StatusForm() const {
    return statusForms_.empty() ? nullptr : statusForms_.back().get();
}

} // namespace qr::ui
