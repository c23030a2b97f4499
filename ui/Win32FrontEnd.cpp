#include "ui/Win32FrontEnd.h"

#include "platform/WinText.h"

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qr::ui {

namespace {

constexpr wchar_t kMainClass[] = L"TForm6";
constexpr wchar_t kTitle[] = L"Quorvel Riza";
// A call from another thread: the function waits where the sender is.
constexpr UINT kSentCall = WM_APP + 1;
// A call queued from another thread: the message owns the function.
constexpr UINT kPostedCall = WM_APP + 2;
constexpr auto kReaderPoll = std::chrono::milliseconds(1000);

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

void DispatchPending() {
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

} // namespace

TWin32FrontEnd::TWin32FrontEnd() : windowsThread_(GetCurrentThreadId()), main_(CreateMainWindow()) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    readerForm_ = std::make_unique<TWin32ReaderForm>();
    pinForm_ = std::make_unique<TWin32PinForm>();
}

TWin32FrontEnd::~TWin32FrontEnd() = default;

bool TWin32FrontEnd::IsWindowsThread() const {
    return GetCurrentThreadId() == windowsThread_;
}

void TWin32FrontEnd::OnWindowsThread(const std::function<void()>& Call) {
    if (IsWindowsThread()) {
        Call();
        return;
    }
    std::exception_ptr failure;
    const std::function<void()> guarded = [&] {
        try {
            Call();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    SendMessageW(main_.get(), kSentCall, 0, reinterpret_cast<LPARAM>(&guarded));
    if (failure)
        std::rethrow_exception(failure);
}

void TWin32FrontEnd::Post(std::function<void()> Call) {
    auto call = std::make_unique<std::function<void()>>(std::move(Call));
    if (PostMessageW(main_.get(), kPostedCall, 0, reinterpret_cast<LPARAM>(call.get())))
        call.release();
    else
        throw std::runtime_error("cannot reach the windows' thread");
}

void TWin32FrontEnd::ShowStatusWindow() {
    OnWindowsThread([this] {
        statusForms_.push_back(std::make_unique<TWin32StatusForm>());
        HWND window = statusForms_.back()->Handle();
        ShowWindow(window, SW_SHOWNORMAL);
        UpdateWindow(window);
        DispatchPending();
    });
}

void TWin32FrontEnd::ShowStatus(const UString& Text) {
    OnWindowsThread([&] {
        if (statusForms_.empty())
            return;
        TWin32StatusForm& form = *statusForms_.back();
        form.SetStatus(Text);
        // Painted now: the next step may block this thread's callers for long.
        UpdateWindow(form.Handle());
        DispatchPending();
    });
}

void TWin32FrontEnd::ProcessMessages() {
    OnWindowsThread(DispatchPending);
}

TReaderChoice TWin32FrontEnd::ShowReaderDialog(const UString& Caption,
                                               const std::vector<TReaderItem>& Items,
                                               const TReaderPoll& Poll) {
    TWin32ReaderForm& form = *readerForm_;
    form.SetCaption(Caption);
    // A new list: nothing of the last use stays selected.
    form.ClearItems();
    form.ReplaceItems(Items);
    const int result = form.ShowModal(Poll);
    return TReaderChoice{result, form.ItemIndex()};
}

TReaderChoice TWin32FrontEnd::SelectReader(const UString& Caption,
                                           const std::vector<TReaderItem>& Items,
                                           const TReaderPoll& Poll) {
    if (IsWindowsThread())
        return ShowReaderDialog(Caption, Items, Poll);
    // The dialog runs on the windows' thread while this one, the only one
    // that calls the token, asks the poll and sends each new list over.
    auto answer = std::make_shared<std::promise<TReaderChoice>>();
    std::future<TReaderChoice> chosen = answer->get_future();
    Post([this, Caption, Items, answer] {
        try {
            answer->set_value(ShowReaderDialog(Caption, Items, {}));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    });
    while (chosen.wait_for(kReaderPoll) != std::future_status::ready)
        if (Poll)
            if (std::optional<std::vector<TReaderItem>> now = Poll())
                OnWindowsThread([&] {
                    if (readerForm_->IsModalOpen())
                        readerForm_->ReplaceItems(*now);
                });
    return chosen.get();
}

int TWin32FrontEnd::AskPin(SecureBuffer& PinUtf8, const UString& Warning) {
    int result = mrCancel;
    OnWindowsThread([&] { result = pinForm_->Ask(PinUtf8, Warning); });
    return result;
}

void TWin32FrontEnd::ShowMessage(const UString& Text) {
    OnWindowsThread([&] { MessageBoxW(nullptr, WideFromText(Text).c_str(), kTitle, MB_OK); });
}

void TWin32FrontEnd::ShowStartupError(const UString& Text) {
    OnWindowsThread(
        [&] { MessageBoxW(nullptr, WideFromText(Text).c_str(), kTitle, MB_OK | MB_ICONSTOP); });
}

void TWin32FrontEnd::RunTokenWork(const std::function<void()>& Work) {
    if (!IsWindowsThread()) {
        Work();
        return;
    }
    const TEventHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done)
        throw std::runtime_error("cannot create an event");
    std::thread worker([&] {
        Work();
        SetEvent(done.get());
    });
    // Messages, sent calls among them, are handled until the work is over.
    HANDLE waitFor = done.get();
    for (;;) {
        const DWORD woken =
            MsgWaitForMultipleObjectsEx(1, &waitFor, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 + 1) {
            DispatchPending();
            continue;
        }
        if (woken != WAIT_OBJECT_0)
            // Without a message queue to wait on, the work still ends.
            WaitForSingleObject(waitFor, INFINITE);
        break;
    }
    worker.join();
}

TWin32StatusForm* TWin32FrontEnd::StatusForm() const {
    return statusForms_.empty() ? nullptr : statusForms_.back().get();
}

} // namespace qr::ui
