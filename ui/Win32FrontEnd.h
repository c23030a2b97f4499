// The front end of real windows on Windows: the status window, the two token
// dialogs (Win32 dialogs from the program's resources) and message boxes.
#pragma once

#include "ui/FrontEnd.h"
#include "ui/Win32Forms.h"

#include <functional>
#include <memory>
#include <vector>
#include <windows.h>

namespace qr::ui {

class TWin32FrontEnd : public TFrontEnd {
public:
    // Made on the thread that keeps the windows alive (the program's first).
    // Creates the hidden main window, whose extended style is exactly
    // WS_EX_APPWINDOW, and the two dialogs.
    TWin32FrontEnd();
    ~TWin32FrontEnd() override;
    TWin32FrontEnd(const TWin32FrontEnd&) = delete;
    TWin32FrontEnd& operator=(const TWin32FrontEnd&) = delete;

    void ShowStatusWindow() override;
    // Without a status window shown yet there is no line to set.
    void ShowStatus(const UString& Text) override;
    void ProcessMessages() override;
    TReaderChoice SelectReader(const UString& Caption, const std::vector<TReaderItem>& Items,
                               const TReaderPoll& Poll = {}) override;
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowMessage(const UString& Text) override;
    void ShowStartupError(const UString& Text) override;
    // The work runs on a thread of its own; meanwhile this thread runs the
    // message loop, and the work's calls of the methods above are sent here
    // and wait until they are done (a failure is thrown again there).
    void RunTokenWork(const std::function<void()>& Work) override;

    // Runs `Call` on the windows' thread and returns once it has run; a
    // failure there is thrown again here.
    void OnWindowsThread(const std::function<void()>& Call);

    // The windows, for tests and screenshots; the status window is the one
    // shown last (null before the first).
    HWND MainWindow() const { return main_.get(); }
    TWin32StatusForm* StatusForm() const;
    TWin32ReaderForm& SelectCardReaderForm() const { return *readerForm_; }
    TWin32PinForm& PinForm() const { return *pinForm_; }

private:
    bool IsWindowsThread() const;
    // Queues `Call` to the windows' thread and returns at once.
    void Post(std::function<void()> Call);
    TReaderChoice ShowReaderDialog(const UString& Caption, const std::vector<TReaderItem>& Items,
                                   const TReaderPoll& Poll);

    DWORD windowsThread_;
    TWindowHandle main_;
    std::unique_ptr<TWin32ReaderForm> readerForm_;
    std::unique_ptr<TWin32PinForm> pinForm_;
    // Status windows are never closed; they go when the front end does.
    std::vector<std::unique_ptr<TWin32StatusForm>> statusForms_;
};

} // namespace qr::ui
