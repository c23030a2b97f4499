// The front end of real windows on Windows: the status window, the two token
// dialogs (Win32 dialogs from the program's resources) and message boxes.
#pragma once

#include "ui/Win32Forms.h"
#include "ui/WindowedFrontEnd.h"

#include <memory>
#include <vector>
#include <windows.h>

namespace qr::ui {

class TWin32FrontEnd : public TWindowedFrontEnd {
public:
    // Made on the thread that keeps the windows alive (the program's first).
    // Creates the hidden main window, whose extended style is exactly
    // WS_EX_APPWINDOW, and the two dialogs.
    TWin32FrontEnd();
    ~TWin32FrontEnd() override;
    TWin32FrontEnd(const TWin32FrontEnd&) = delete;
    TWin32FrontEnd& operator=(const TWin32FrontEnd&) = delete;

    // The windows, for tests and screenshots; the status window is the one
    // shown last (null before the first).
    HWND MainWindow() const;
    TWin32StatusForm* StatusForm() const;
    TWin32ReaderForm& SelectCardReaderForm() const { return *readerForm_; }
    TWin32PinForm& PinForm() const { return *pinForm_; }

private:
    void NewStatusWindow() override;
    void SetStatusLine(const UString& Text) override;
    void DispatchPending() override;
    TReaderChoice ShowReaderDialog(const UString& Caption, const std::vector<TReaderItem>& Items,
                                   const TReaderPoll& Poll,
                                   const std::function<void(int)>& Chosen) override;
    void ReplaceReaders(const std::vector<TReaderItem>& Items) override;
    void ShowReaderMessage(const UString& Text) override;
    void AcceptReader(int ItemIndex) override;
    int ShowPinDialog(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowBox(const UString& Text, bool Stop) override;

    std::unique_ptr<TWin32ReaderForm> readerForm_;
    std::unique_ptr<TWin32PinForm> pinForm_;
    // Status windows are never closed; they go when the front end does.
    std::vector<std::unique_ptr<TWin32StatusForm>> statusForms_;
};

} // namespace qr::ui
